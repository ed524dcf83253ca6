#pragma once

#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QString>

#include <string>

class Conversation;

// What the commands share: standard output, failing with a message, the app's names (and
// with them its folders), and the open store.

// Writes `text` to standard output as UTF-8, as it is.
void writeOut(const QString& text);
void writeOut(const QByteArray& bytes);

// Prints `message` to standard error and ends the command with exit status 1.
[[noreturn]] void fail(const QString& message);

// Gives the process the app's organisation and application names, so that the standard
// folders it finds (the store, the settings, the model cache) are the app's.
void useAppNames();

// The sentence encoder the command embeds with: `directory` (--embedding-model DIR), else
// $ONDREL_EMBEDDING_MODEL_DIR, else the one the app downloads into its models folder. Without
// its files nothing is embedded and passages are chosen by their words alone.
void useEmbeddingModel(const std::string& directory);

// The --embedding-model option, for the commands that embed.
namespace CLI {
class App;
}
void addEmbeddingModelOption(CLI::App* command, std::string& directory);

// The process-wide pieces a session command needs: the event loop, with the
// same organisation and application names as the app, so that the store,
// settings and model cache are the app's, and the open store (`storePath`, or
// the app's store when it is empty).
class StoreSession {
public:
    // What the command does with the store. A damaged store (it fails SQLite's check of its
    // pages) is never written to: a command that only reads it reads it read-only, with a
    // warning on standard error; one that would change it fails.
    enum class Access { Change, Read };

    explicit StoreSession(const std::string& storePath, Access access = Access::Change);

    // The conversation with the id `id`; fails the command when there is none.
    Conversation* conversation(const std::string& id);

private:
    int m_argc = 1;
    char m_name[16] = "ondrel-cli";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication m_application{m_argc, m_argv};

public:
    StoreContext context;
};
