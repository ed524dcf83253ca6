#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class Conversation;

// Takes conversations out of the store as files: Markdown for a person to read (one conversation:
// its title, its date, each message under "You" or "Ondrel" in order, the attached documents'
// names), JSON for another program or a backup (every field of one conversation or of a list of
// them, its messages (a reply with the passages it was given, its "sources") and its documents
// with their chunk texts; embedding vectors are left out).
// Texts are written as they are stored: the JSON reads back to the same strings.
class ConversationExport {
public:
    enum class Format {
        Markdown,
        Json,
    };

    // "markdown" or "json" (as typed on the command line); nothing otherwise.
    static std::optional<Format> formatFromName(const QString& name);
    // The file name suffix without the dot: "md" or "json".
    static QString suffix(Format format);

    // A file name for the conversation in `format`: its title on one line, without the characters
    // file names avoid ("/", "\\", ":" and the like), at most 80 characters, then the suffix;
    // "Conversation" when nothing of the title is left.
    static QString suggestedFileName(const Conversation& conversation, Format format);

    // The title, the date, each message under "You" or "Ondrel" (a reply with no text reads
    // "*No reply*") and the attached documents' names.
    static QString markdown(const Conversation& conversation);
    static QJsonObject json(const Conversation& conversation);

    // The file's bytes (UTF-8) for one conversation in `format`, or for a list in JSON (an array).
    static QByteArray bytes(const Conversation& conversation, Format format);
    static QByteArray jsonBytes(const QList<Conversation*>& conversations);

    // Writes one conversation to `path`, replacing the file only once it is written whole. On
    // failure returns false with `*error` set to a readable message and leaves any old file as it was.
    static bool writeFile(const Conversation& conversation, Format format, const QString& path,
                          QString* error = nullptr);
};
