#pragma once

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
    ~Conversation() override;

    QString title() const { return m_title; }
    QDateTime createdAt() const { return m_createdAt; }
    QDateTime updatedAt() const { return m_updatedAt; }

    void setTitle(const QString& title);
    void setUpdatedAt(const QDateTime& updatedAt); // kept in UTC, millisecond precision; invalid is ignored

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
    friend class ModelContext;
    friend class ChatMessage;
    friend class MarlixDocument;

    Conversation(const QUuid& id, const QString& title, const QDateTime& createdAt, const QDateTime& updatedAt,
                 QObject* parent);

    void ensureMessagesLoaded() const;
    void ensureDocumentsLoaded() const;
    void attachMessage(ChatMessage* message);
    void detachMessage(ChatMessage* message);
    void attachDocument(MarlixDocument* document);
    void detachDocument(MarlixDocument* document);

    QString m_title;
    QDateTime m_createdAt;
    QDateTime m_updatedAt;
    mutable QList<ChatMessage*> m_messages;
    mutable QList<MarlixDocument*> m_documents;
    mutable bool m_messagesLoaded = true; // false while stored messages are still on disk only
    mutable bool m_documentsLoaded = true;
};
