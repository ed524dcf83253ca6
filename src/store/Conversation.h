#pragma once

#include "store/LazyRecordList.h"
#include "store/StoredRecord.h"

#include <QDateTime>
#include <QList>
#include <QString>

class ChatMessage;
class MarlixDocument;

// One chat thread with its messages and attached documents. Deleting it through the context
// deletes its messages, its documents and their chunks. The two lists are read from disk when
// first used, so opening a store with many conversations reads only the conversations.
class Conversation : public StoredRecord {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    Q_PROPERTY(QList<QObject*> messages READ messageObjects NOTIFY messagesChanged)
    Q_PROPERTY(QList<QObject*> documents READ documentObjects NOTIFY documentsChanged)
    Q_PROPERTY(QList<QObject*> sortedMessages READ sortedMessageObjects NOTIFY messagesChanged)

public:
    // createdAt and then updatedAt are set to the current time (UTC), read in that order.
    explicit Conversation(const QString& title, QObject* parent = nullptr);
    // A conversation as stored (the context makes these when it reads the store): its messages and
    // documents are read when first used.
    Conversation(const QUuid& id, const QString& title, const QDateTime& createdAt, const QDateTime& updatedAt,
                 QObject* parent);
    ~Conversation() override;

    QString title() const { return m_title; }
    QDateTime createdAt() const { return m_createdAt; }
    QDateTime updatedAt() const { return m_updatedAt; }

    void setTitle(const QString& title);
    void setUpdatedAt(const QDateTime& updatedAt);  // kept in UTC, millisecond precision; invalid is ignored

    // Messages in the order they were attached.
    QList<ChatMessage*> messages() const;
    QList<QObject*> messageObjects() const;

    // Sets the message's conversation to this one, which appends it to messages().
    void appendMessage(ChatMessage* message);

    // messages() in a stable sort by timestamp, earliest first; recomputed on every call.
    QList<ChatMessage*> sortedMessages() const;
    Q_INVOKABLE QList<QObject*> sortedMessageObjects() const;

    QList<MarlixDocument*> documents() const;
    QList<QObject*> documentObjects() const;

signals:
    void titleChanged();
    void updatedAtChanged();
    void messagesChanged();
    void documentsChanged();

private:
    // The other side of each relationship keeps both sides in step.
    friend class ChatMessage;
    friend class MarlixDocument;

    int saveRank() const override;
    bool write(StoreDatabase& database, QString* error) const override;
    StoredRecord* owner() const override { return nullptr; }
    QList<StoredRecord*> childrenInMemory() const override;

    void attachMessage(ChatMessage* message);
    void detachMessage(ChatMessage* message);
    void attachDocument(MarlixDocument* document);
    void detachDocument(MarlixDocument* document);

    QString m_title;
    QDateTime m_createdAt;
    QDateTime m_updatedAt;
    LazyRecordList<ChatMessage> m_messages;
    LazyRecordList<MarlixDocument> m_documents;
};
