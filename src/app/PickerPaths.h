#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// What the PDF picker asks of the file system: where it opens, what a typed path names, and the
// folder above another.
class PickerPaths : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit PickerPaths(QObject* parent = nullptr);

    Q_INVOKABLE static QUrl home();
    // A path as typed: absolute, "~" or "~/..." for the home folder, or relative to `folder`.
    Q_INVOKABLE static QUrl resolve(const QString& typed, const QUrl& folder);
    Q_INVOKABLE static bool isFolder(const QUrl& url);
    Q_INVOKABLE static bool isFile(const QUrl& url);
    // The folder above `folder`; `folder` itself at the root.
    Q_INVOKABLE static QUrl parentFolder(const QUrl& folder);
    // The local path of a file URL, for display and typing.
    Q_INVOKABLE static QString path(const QUrl& url);
};
