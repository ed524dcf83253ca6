#pragma once

#include "store/MessageRole.h"
#include "store/StoredRecord.h"

#include <QDateTime>
#include <QString>

class Conversation;

// One message of a conversation. Messages are never inserted into a context by themselves:
// attaching one to a conversation that is in a context brings it into the store.
class ChatMessage : public StoredRecord {
    Q_OBJECT
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_PROPERTY(MessageRoles::MessageRole role READ role CONSTANT)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)

public:
    ChatMessage(MessageRole role, const QString& text, const QDateTime& timestamp, QObject* parent = nullptr);
    // A message as stored (the context makes these when it reads the store).
    ChatMessage(const QUuid& id, MessageRole role, const QString& text, const QDateTime& timestamp,
                QObject* parent);
    ~ChatMessage() override;

    MessageRole role() const { return m_role; }
    QString text() const { return m_text; }
    QDateTime timestamp() const { return m_timestamp; }
    Conversation* conversation() const { return m_conversation; }

    void setText(const QString& text);

    // Moves the message to `conversation`'s messages (leaving its former conversation's list);
    // null detaches it.
    void setConversation(Conversation* conversation);

signals:
    void textChanged();
    void conversationChanged();

private:
    // The other side of the relationship keeps both sides in step.
    friend class Conversation;

    int saveRank() const override;
    bool write(StoreDatabase& database, QString* error) const override;
    StoredRecord* owner() const override;

    MessageRole m_role;
    QString m_text;
    QDateTime m_timestamp;
    Conversation* m_conversation = nullptr;
};
