/*
 * Turns typed text into local file URLs and answers simple questions about such URLs, keeping no
 * state between calls.
 */
#include "app/PickerPaths.h"

#include <QDir>
#include <QFileInfo>

PickerPaths::PickerPaths(QObject* parent)
    : QObject(parent)
{ }

QUrl PickerPaths::home()
{
    return QUrl::fromLocalFile(QDir::homePath());
}

QUrl PickerPaths::resolve(const QString& typed, const QUrl& folder)
{
    QString path = typed.trimmed();
    if (path == QLatin1String("~"))
        path = QDir::homePath();
    else if (path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    else if (QUrl url(path); url.isLocalFile())
        path = url.toLocalFile();
    // With the folder /home/u/docs, "../a.pdf" becomes /home/u/docs/../a.pdf, which cleanPath()
    // below shortens to /home/u/a.pdf. That step works on the text alone, so the result need not
    // exist.
    if (QDir::isRelativePath(path))
        path = QDir(folder.toLocalFile()).filePath(path);
    return QUrl::fromLocalFile(QDir::cleanPath(path));
}

bool PickerPaths::isFolder(const QUrl& url)
{
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir();
}

bool PickerPaths::isFile(const QUrl& url)
{
    return url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile();
}

QUrl PickerPaths::parentFolder(const QUrl& folder)
{
    QDir dir(folder.toLocalFile());
    return dir.cdUp() ? QUrl::fromLocalFile(dir.absolutePath()) : folder;
}

QString PickerPaths::path(const QUrl& url)
{
    return url.toLocalFile();
}
