#include "documents/DocumentImports.h"

#include "documents/DocumentImporter.h"

DocumentImports::DocumentImports(QObject* parent)
    : QObject(parent)
{
}

DocumentImports::~DocumentImports() = default;

DocumentImporter* DocumentImports::importerFor(const QUuid& conversationId)
{
    DocumentImporter*& importer = m_importers[conversationId];
    if (!importer)
        importer = new DocumentImporter(this);
    return importer;
}

void DocumentImports::forget(const QUuid& conversationId)
{
    if (DocumentImporter* importer = m_importers.take(conversationId))
        importer->deleteLater();
}
