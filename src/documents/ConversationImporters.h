#pragma once

#include <QHash>
#include <QObject>
#include <QUuid>

class DocumentImporter;

// The document imports of one window: one DocumentImporter per conversation, living as long as
// the window rather than the chat pane that started them. An import therefore goes on when its
// pane is replaced, files queued behind it are still imported, and a pane opened later on the
// same conversation shows the running import's progress. Lives on the GUI thread.
class ConversationImporters : public QObject {
    Q_OBJECT

public:
    explicit ConversationImporters(QObject* parent = nullptr);
    ~ConversationImporters() override;

    // The conversation's importer, made on first use.
    Q_INVOKABLE DocumentImporter* importerFor(const QUuid& conversationID);
    // An import into the conversation runs.
    bool isImporting(const QUuid& conversationID) const;
    // Drops the importer of a deleted conversation: its running import stops at its next
    // suspension point and its queued files are abandoned.
    void forget(const QUuid& conversationID);

private:
    QHash<QUuid, DocumentImporter*> m_importers;
};
