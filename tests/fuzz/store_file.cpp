// A store file, damaged or not, through everything the app does with one, with the store's
// promises as checks:
//  - a file that open() refuses is left byte for byte as it was;
//  - a file refused as damaged is never written to: read-only, every conversation with its
//    messages, documents, chunks and sources is read as far as it can be, a save fails, and the
//    bytes stay as they were;
//  - a file that opens is read whole, changed and saved, and opens again (with the change, when
//    the save succeeded): no save makes a file that opened unusable.
#include "ScratchFile.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string contents(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void readEverything(StoreContext& context)
{
    for (Conversation* conversation : context.conversations()->conversations()) {
        for (ChatMessage* message : conversation->sortedMessages()) {
            message->text();
            message->sources();
        }
        for (MarlixDocument* document : conversation->documents())
            for (DocumentChunk* chunk : document->chunks())
                decodeEmbedding(chunk->embeddingData());
    }
}

// A new conversation with a message, and a change to one that was read.
QUuid change(StoreContext& context)
{
    auto* added = new Conversation(QStringLiteral("added"));
    context.insert(added);
    added->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("a new message"),
                                         QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC)));
    const QList<Conversation*> listed = context.conversations()->conversations();
    for (Conversation* conversation : listed) {
        if (conversation != added) {
            conversation->setTitle(conversation->title() + QStringLiteral(" (changed)"));
            conversation->appendMessage(new ChatMessage(MessageRole::Assistant, QStringLiteral("a reply"),
                                                        QDateTime::fromMSecsSinceEpoch(1'800'000'000'001, Qt::UTC)));
            break;
        }
    }
    return added->id();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ScratchFile file("store.sqlite");
    const QString path = QString::fromStdString(file.path().string());
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(ScratchFile::folder(), error))
        if (entry.path() != file.path())
            std::filesystem::remove(entry.path(), error);
    file.write(data, size);
    const std::string before(reinterpret_cast<const char*>(data), size);

    QUuid added;
    bool saved = false;
    {
        StoreContext context;
        context.setAutosaveDelay(60 * 60 * 1000);
        if (!context.open(path)) {
            if (contents(file.path()) != before)
                std::abort();  // a refused file was changed
            if (!context.isDamaged())
                return 0;
            StoreContext reader;
            reader.setAutosaveDelay(60 * 60 * 1000);
            if (reader.openReadOnly(path)) {
                readEverything(reader);
                change(reader);
                if (reader.save())
                    std::abort();  // a damaged file took a save
            }
            if (contents(file.path()) != before)
                std::abort();  // a damaged file was written to
            return 0;
        }
        readEverything(context);
        added = change(context);
        saved = context.save();
    }
    StoreContext reopened;
    reopened.setAutosaveDelay(60 * 60 * 1000);
    if (!reopened.open(path))
        std::abort();  // a file that opened, once saved and closed, no longer opens
    if (saved && !reopened.conversation(added))
        std::abort();  // a saved conversation is missing
    readEverything(reopened);
    return 0;
}
