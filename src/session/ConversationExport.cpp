#include "session/ConversationExport.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

QString isoDate(const QDateTime& moment)
{
    return moment.toUTC().toString(Qt::ISODateWithMs);
}

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

QString roleHeading(MessageRole role)
{
    switch (role) {
    case MessageRole::User: return QStringLiteral("You");
    case MessageRole::Assistant: return QStringLiteral("Ondrel");
    }
    return {};
}

QJsonObject chunkJson(const DocumentChunk& chunk)
{
    return QJsonObject{{"id", idText(chunk.id())}, {"index", chunk.index()}, {"text", chunk.text()}};
}

QJsonObject documentJson(const MarlixDocument& document)
{
    QJsonArray chunks;
    for (const DocumentChunk* chunk : document.chunks())
        chunks.append(chunkJson(*chunk));
    return QJsonObject{{"id", idText(document.id())},
                       {"fileName", document.fileName()},
                       {"addedAt", isoDate(document.addedAt())},
                       {"pageCount", document.pageCount()},
                       {"chunks", chunks}};
}

// A removed passage keeps its place with null fields.
QJsonObject sourceJson(const MessageSource& source)
{
    if (source.isRemoved())
        return QJsonObject{{"document", QJsonValue::Null},
                           {"index", QJsonValue::Null},
                           {"text", QJsonValue::Null},
                           {"removed", true}};
    return QJsonObject{{"document", source.fileName},
                       {"index", source.index},
                       {"text", source.text},
                       {"removed", false}};
}

QJsonObject messageJson(const ChatMessage& message)
{
    QJsonObject json{{"id", idText(message.id())},
                     {"role", toRawValue(message.role())},
                     {"text", message.text()},
                     {"timestamp", isoDate(message.timestamp())}};
    if (message.role() == MessageRole::Assistant) {
        QJsonArray sources;
        for (const MessageSource& source : message.sources())
            sources.append(sourceJson(source));
        json["sources"] = sources;
    }
    return json;
}

}  // namespace

std::optional<ConversationExport::Format> ConversationExport::formatFromName(const QString& name)
{
    if (name == QLatin1String("markdown"))
        return Format::Markdown;
    if (name == QLatin1String("json"))
        return Format::Json;
    return std::nullopt;
}

QString ConversationExport::suffix(Format format)
{
    return format == Format::Markdown ? QStringLiteral("md") : QStringLiteral("json");
}

QString ConversationExport::suggestedFileName(const Conversation& conversation, Format format)
{
    static const QString avoided = QStringLiteral("/\\:*?\"<>|");
    QString name;
    for (const QChar character : conversation.title())
        name += character.isSpace() || character.category() == QChar::Other_Control || avoided.contains(character)
            ? QChar(QLatin1Char(' '))
            : character;
    name = name.simplified();
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    if (name.size() > 80)
        name = name.left(name.at(79).isHighSurrogate() ? 79 : 80).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("Conversation");
    return name + QLatin1Char('.') + suffix(format);
}

QString ConversationExport::markdown(const Conversation& conversation)
{
    QString text = QStringLiteral("# ") + conversation.title() + QStringLiteral("\n\n");
    text += conversation.createdAt().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'")) + QStringLiteral("\n");
    for (const ChatMessage* message : conversation.sortedMessages()) {
        // A reply with no text (stopped before its first token) says so rather than leaving its
        // heading alone.
        const QString body = message->text().isEmpty() && message->role() == MessageRole::Assistant
            ? QStringLiteral("*No reply*")
            : message->text();
        text += QStringLiteral("\n## ") + roleHeading(message->role()) + QStringLiteral("\n\n") + body +
            QStringLiteral("\n");
    }
    const QList<MarlixDocument*> documents = conversation.documents();
    if (!documents.isEmpty()) {
        text += QStringLiteral("\n## Documents\n\n");
        for (const MarlixDocument* document : documents)
            text += QStringLiteral("- ") + document->fileName() + QStringLiteral("\n");
    }
    return text;
}

QJsonObject ConversationExport::json(const Conversation& conversation)
{
    QJsonArray messages;
    for (const ChatMessage* message : conversation.sortedMessages())
        messages.append(messageJson(*message));
    QJsonArray documents;
    for (const MarlixDocument* document : conversation.documents())
        documents.append(documentJson(*document));
    return QJsonObject{{"id", idText(conversation.id())},
                       {"title", conversation.title()},
                       {"createdAt", isoDate(conversation.createdAt())},
                       {"updatedAt", isoDate(conversation.updatedAt())},
                       {"messages", messages},
                       {"documents", documents}};
}

QByteArray ConversationExport::bytes(const Conversation& conversation, Format format)
{
    if (format == Format::Markdown)
        return markdown(conversation).toUtf8();
    return QJsonDocument(json(conversation)).toJson(QJsonDocument::Indented);
}

QByteArray ConversationExport::jsonBytes(const QList<Conversation*>& conversations)
{
    QJsonArray list;
    for (const Conversation* conversation : conversations)
        list.append(json(*conversation));
    return QJsonDocument(list).toJson(QJsonDocument::Indented);
}

bool ConversationExport::writeFile(const Conversation& conversation, Format format, const QString& path, QString* error)
{
    QSaveFile file(path);
    const QByteArray content = bytes(conversation, format);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit();
    if (!written && error)
        *error =
            QCoreApplication::translate("ConversationExport", "Could not write %1: %2").arg(path, file.errorString());
    return written;
}
