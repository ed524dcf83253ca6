/*
 * Output, failure and store setup for the command-line commands. Both `writeOut` overloads end in
 * one flushed write to standard output, while `fail` reports on standard error and unwinds by
 * exception, so the code after a call to it does not run. A `StoreSession` sets the app names,
 * then opens the store; a damaged one is reopened read-only for a command that only reads.
 */
#include "StoreSession.h"

#include "session/ModelManager.h"
#include "store/Conversation.h"

#include <CLI/CLI.hpp>

#include <cstdio>

void writeOut(const QByteArray& bytes)
{
    // The length is passed explicitly, so zero bytes in the data are written too, and the flush
    // makes each streamed piece appear at once.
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
    // CLI11 turns this exception into the exit status without printing anything, so the message
    // has to be out before the throw.
    throw CLI::RuntimeError(1);
}

void useAppNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Ondrel"));
}

void useEmbeddingModel(const std::string& directory)
{
    useAppNames();
    ModelManager::useEncoder(QString::fromStdString(directory));
}

void addEmbeddingModelOption(CLI::App* command, std::string& directory)
{
    // CLI11 keeps a reference to `directory` and fills it during the parse, so the string has to
    // outlive that.
    command->add_option("--embedding-model", directory,
                        "Sentence encoder folder for the document passages (default: $ONDREL_EMBEDDING_MODEL_DIR, "
                        "else the one downloaded with the app's model)");
}

StoreSession::StoreSession(const std::string& storePath, Access access)
{
    useAppNames();
    QString error;
    const bool opened =
        storePath.empty() ? context.openDefault(&error) : context.open(QString::fromStdString(storePath), &error);
    if (opened)
        return;
    // Only damage leads on to the read-only path; another failure ends here for either kind of
    // access.
    if (!context.isDamaged())
        fail(QStringLiteral("Could not open the store: ") + error);
    if (access == Access::Change)
        fail(QStringLiteral("Could not open the store: %1 It is not changed. The commands conversations, show, search "
                            "and export read what can still be read of it; Ondrel offers to set it aside and start "
                            "a new store.")
                 .arg(error));
    QString readError;
    if (!context.openReadOnly(context.path(), &readError))
        fail(QStringLiteral("Could not read the store: ") + readError);
    std::fprintf(stderr, "%s\n",
                 QStringLiteral("Warning: %1 It is read as it is, without being changed; what cannot be read is left "
                                "out.")
                     .arg(error)
                     .toLocal8Bit()
                     .constData());
}

Conversation* StoreSession::conversation(const std::string& id)
{
    // Malformed text parses to a null id, which gets the same message as an unknown one.
    const QUuid uuid = QUuid::fromString(QString::fromStdString(id));
    Conversation* found = uuid.isNull() ? nullptr : context.conversation(uuid);
    if (!found)
        fail(QStringLiteral("No conversation with the id ") + QString::fromStdString(id));
    return found;
}
