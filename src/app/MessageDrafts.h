#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

// The messages typed but not sent, one per conversation, for as long as the window lives. A chat
// pane is made anew for each selected conversation; it takes its draft back when it opens, so
// that a message waiting for another conversation's reply, or left while looking elsewhere, is
// never lost by moving between conversations.
class MessageDrafts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root view")

public:
    explicit MessageDrafts(QObject* parent = nullptr);

    // The conversation's draft, exactly as typed; empty when there is none.
    Q_INVOKABLE QString text(const QUuid& conversationID) const;
    // An empty text drops the draft.
    Q_INVOKABLE void setText(const QUuid& conversationID, const QString& text);

private:
    QHash<QUuid, QString> m_texts;
};
