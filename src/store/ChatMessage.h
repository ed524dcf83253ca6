#pragma once

#include "store/MessageRole.h"
#include "store/MessageSource.h"
#include "store/StoredRecord.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantList>

class Conversation;
class DocumentChunk;

// One message of a conversation. Messages are never inserted into a context by themselves:
// attaching one to a conversation that is in a context brings it into the store.
class ChatMessage : public StoredRecord {
    Q_OBJECT
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_PROPERTY(MessageRoles::MessageRole role READ role CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    // One map per source: "document" (file name), "index", "text", "page" (from 1; 0 when not
    // known) and "removed" (true for a passage whose document was removed; its fields but the
    // file name are then empty, and the file name too for one removed before replies kept it).
    Q_PROPERTY(QVariantList sources READ sourceList NOTIFY sourcesChanged)

public:
    ChatMessage(MessageRole role, const QString& text, const QDateTime& timestamp, QObject* parent = nullptr);
    // A message as stored (the context makes these when it reads the store).
    ChatMessage(const QUuid& id, MessageRole role, const QString& text, const QDateTime& timestamp,
                const QList<MessageSource>& sources, QObject* parent);
    ~ChatMessage() override;

    MessageRole role() const { return m_role; }
    QString text() const { return m_text; }
    QDateTime timestamp() const { return m_timestamp; }
    Conversation* conversation() const { return m_conversation; }

    void setText(const QString& text);

    // The document passages a reply was given in its prompt, in prompt order.
    QList<MessageSource> sources() const { return m_sources; }
    QVariantList sourceList() const;
    // Replaces the whole list with these chunks (each attached to its document).
    void setSources(const QList<DocumentChunk*>& chunks);
    // Shows the passages of a removed document as removed; the store does the same on disk when
    // the removal is saved.
    void markSourcesRemoved(const QUuid& document);

    // Moves the message to `conversation`'s messages (leaving its former conversation's list);
    // null detaches it.
    void setConversation(Conversation* conversation);

signals:
    void textChanged();
    void conversationChanged();
    void sourcesChanged();

private:
    // The other side of the relationship keeps both sides in step.
    friend class Conversation;

    int saveRank() const override;
    bool write(StoreDatabase& database, QString* error) const override;
    StoredRecord* owner() const override;
    QList<QUuid> referredDocuments() const override;

    MessageRole m_role;
    QString m_text;
    QDateTime m_timestamp;
    Conversation* m_conversation = nullptr;
    QList<MessageSource> m_sources;
};
