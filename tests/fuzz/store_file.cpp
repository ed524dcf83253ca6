// A store file, damaged or not: opened by a StoreContext, which either refuses it with a message or
// reads every conversation with its messages, documents, chunks and their embeddings.
#include "ScratchFile.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QCoreApplication>

#include <filesystem>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ScratchFile file("store.sqlite");
    std::error_code error;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        std::filesystem::remove(file.path().string() + suffix, error);
    file.write(data, size);
    StoreContext context;
    context.setAutosaveDelay(60 * 60 * 1000);
    if (!context.open(QString::fromStdString(file.path().string())))
        return 0;
    for (Conversation* conversation : context.conversations()->conversations()) {
        for (ChatMessage* message : conversation->sortedMessages())
            message->text();
        for (MarlixDocument* document : conversation->documents())
            for (DocumentChunk* chunk : document->chunks())
                decodeEmbedding(chunk->embeddingData());
    }
    return 0;
}
