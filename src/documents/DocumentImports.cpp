#include "documents/DocumentImports.h"

#include "documents/DocumentImporter.h"

#include <QDir>

DocumentImports::DocumentImports(QObject* parent)
    : QObject(parent)
    , m_lastFolder(QUrl::fromLocalFile(QDir::homePath()))
{ }

DocumentImports::~DocumentImports() = default;

DocumentImporter* DocumentImports::importerFor(const QUuid& conversationID)
{
    DocumentImporter*& importer = m_importers[conversationID];
    if (!importer)
        importer = new DocumentImporter(this);
    return importer;
}

bool DocumentImports::isImporting(const QUuid& conversationID) const
{
    const DocumentImporter* importer = m_importers.value(conversationID);
    return importer && importer->isImporting();
}

void DocumentImports::forget(const QUuid& conversationID)
{
    if (DocumentImporter* importer = m_importers.take(conversationID))
        importer->deleteLater();
}

void DocumentImports::setLastFolder(const QUrl& folder)
{
    if (m_lastFolder == folder)
        return;
    m_lastFolder = folder;
    emit lastFolderChanged();
}
