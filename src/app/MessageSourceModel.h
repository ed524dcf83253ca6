#pragma once

#include "store/MessageSource.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class ChatMessage;

// The passages a reply was given in its prompt (ChatMessage::sources), in prompt order, as the
// rows of the sources list under its bubble. A passage whose document was removed keeps its row,
// marked removed, with only the file name (empty for one removed before replies kept it). The
// rows follow the message: a change of its sources resets them.
class MessageSourceModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ChatMessage* message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countsChanged)
    // Rows of passages whose document was removed.
    Q_PROPERTY(int removedCount READ removedCount NOTIFY countsChanged)
    Q_MOC_INCLUDE("store/ChatMessage.h")

public:
    enum Role {
        FileNameRole = Qt::UserRole + 1,  // "fileName": the passage's document
        PassageIndexRole,  // "passageIndex": the passage's place in its document, from 0
        PassageRole,  // "passage": the passage's text
        PageRole,  // "page": where it starts in its PDF, from 1; 0 when not known
        RemovedRole,  // "removed": its document was removed
    };

    explicit MessageSourceModel(QObject* parent = nullptr);

    ChatMessage* message() const { return m_message; }
    void setMessage(ChatMessage* message);
    int removedCount() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void messageChanged();
    void countsChanged();

private:
    void reload();

    QPointer<ChatMessage> m_message;
    QList<MessageSource> m_sources;
};
