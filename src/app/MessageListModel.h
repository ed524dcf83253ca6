#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

class ChatMessage;
class Conversation;
class ModelManager;

// A conversation's messages in sortedMessages order, as the rows of the chat view's lazy list.
// Each row carries the text its bubble shows (bubbleText): the live reply for the message being
// produced ("…" until its first token), the stored text otherwise. A reply that ended with no
// text (stopped before its first token, or left so by quitting while it was produced) reads
// "No reply" and is marked isNoReply, so it never looks like a reply still being thought of.
// A streamed token changes one row only. The conversation's newest message, when it is the assistant's, is the reply that can
// be regenerated (isNewestReply).
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Conversation* conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
    Q_PROPERTY(ModelManager* manager READ manager WRITE setManager NOTIFY managerChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_MOC_INCLUDE("store/Conversation.h")
    Q_MOC_INCLUDE("session/ModelManager.h")

public:
    enum Role {
        MessageIDRole = Qt::UserRole + 1,  // "messageID": QUuid
        AuthorRole,  // "author": who wrote it, a MessageRole (MessageRoles.User or MessageRoles.Assistant in QML)
        BubbleTextRole,  // "bubbleText"
        NewestReplyRole,  // "isNewestReply": bool
        MessageObjectRole,  // "message": the ChatMessage itself (its sources are listed by MessageSourceModel)
        NoReplyRole,  // "isNoReply": bool, a reply that ended with no text
    };

    explicit MessageListModel(QObject* parent = nullptr);

    // The text a message's bubble shows, given the manager's streaming state.
    static QString bubbleText(const ChatMessage& message, const ModelManager* manager);
    static bool isNoReply(const ChatMessage& message, const ModelManager* manager);

    Conversation* conversation() const { return m_conversation; }
    void setConversation(Conversation* conversation);
    ModelManager* manager() const { return m_manager; }
    void setManager(ModelManager* manager);

    // The row of the message with this id, or -1.
    Q_INVOKABLE int rowOf(const QUuid& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void conversationChanged();
    void managerChanged();
    void countChanged();

private:
    void reload();
    void watch(ChatMessage* message);
    void refreshRow(const ChatMessage* message, const QList<int>& roles);
    // The row at `row` may have stopped or started being the newest reply.
    void refreshNewest(int row);
    void onStreamingChanged();

    QPointer<Conversation> m_conversation;
    QPointer<ModelManager> m_manager;
    QList<ChatMessage*> m_rows;
    QUuid m_streamingID;
};
