/*
 * Gives commands raw output and an open store, and turns each failure it detects into an
 * exception, so callers have no error value to check.
 */
#include "StoreSession.h"

#include "store/Conversation.h"

#include <CLI/CLI.hpp>

#include <cstdio>

void writeOut(const QByteArray& bytes)
{
    // The explicit length keeps zero bytes inside the data from cutting the output short.
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeOut(const QString& text)
{
    writeOut(text.toUtf8());
}

void fail(const QString& message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    throw CLI::RuntimeError(1);
}

void useAppNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Ondrel"));
}

StoreSession::StoreSession(const std::string& storePath)
{
    // Has to precede openDefault, since the app's store folder is found through these names.
    useAppNames();
    QString error;
    const bool opened =
        storePath.empty() ? context.openDefault(&error) : context.open(QString::fromStdString(storePath), &error);
    if (!opened)
        fail(QStringLiteral("Could not open the store: ") + error);
}

Conversation* StoreSession::conversation(const std::string& id)
{
    const QUuid uuid = QUuid::fromString(QString::fromStdString(id));
    // A malformed id parses to a null QUuid and so fails like an unknown one.
    Conversation* found = uuid.isNull() ? nullptr : context.conversation(uuid);
    if (!found)
        fail(QStringLiteral("No conversation with the id ") + QString::fromStdString(id));
    return found;
}
