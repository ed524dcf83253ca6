/*
 * Maps conversation ids to importers, each made at the first `importerFor` and kept as a child of
 * this object.
 */
#include "documents/DocumentImports.h"

#include "documents/DocumentImporter.h"

DocumentImports::DocumentImports(QObject* parent)
    : QObject(parent)
{ }

DocumentImports::~DocumentImports() = default;

DocumentImporter* DocumentImports::importerFor(const QUuid& conversationID)
{
    // `operator[]` inserts a null pointer for a new id, which the check below replaces.
    DocumentImporter*& importer = m_importers[conversationID];
    if (!importer)
        importer = new DocumentImporter(this);
    return importer;
}

bool DocumentImports::isImporting(const QUuid& conversationID) const
{
    // `value` gives null for an unknown id without adding an entry.
    const DocumentImporter* importer = m_importers.value(conversationID);
    return importer && importer->isImporting();
}

void DocumentImports::forget(const QUuid& conversationID)
{
    if (DocumentImporter* importer = m_importers.take(conversationID))
        importer->deleteLater();
}
