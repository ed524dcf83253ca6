/*
 * Keeps one importer per conversation id, created on demand and owned by this object as its
 * QObject parent.
 */
#include "documents/ConversationImporters.h"

#include "documents/DocumentImporter.h"

ConversationImporters::ConversationImporters(QObject* parent)
    : QObject(parent)
{ }

ConversationImporters::~ConversationImporters() = default;

DocumentImporter* ConversationImporters::importerFor(const QUuid& conversationID)
{
    // A reference to the map's own slot, so the assignment below stores the new importer.
    DocumentImporter*& importer = m_importers[conversationID];
    if (!importer)
        importer = new DocumentImporter(this);
    return importer;
}

bool ConversationImporters::isImporting(const QUuid& conversationID) const
{
    const DocumentImporter* importer = m_importers.value(conversationID);
    return importer && importer->isImporting();
}

void ConversationImporters::forget(const QUuid& conversationID)
{
    // Deletion waits for the event loop, so an importer still on the call stack is not destroyed
    // under its caller.
    if (DocumentImporter* importer = m_importers.take(conversationID))
        importer->deleteLater();
}
