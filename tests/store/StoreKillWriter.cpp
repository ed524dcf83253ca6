// Test helper for the kill test: writes and saves records in a loop until it is killed, printing
// "saved <conversation id> <n>" after each save that completed. Every record's content follows
// from n, so the test can check what a saved conversation must hold.
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include "KillWriterRecords.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <store> <first n>\n", argv[0]);
        return 2;
    }
    StoreContext context;
    context.setAutosaveDelay(60'000);
    QString error;
    if (!context.open(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    Conversation* previous = nullptr;
    for (qint64 n = QByteArray(argv[2]).toLongLong();; ++n) {
        auto* conversation = new Conversation(KillWriterRecords::title(n));
        context.insert(conversation);
        for (int k = 0; k < KillWriterRecords::messagesPerConversation; ++k)
            conversation->appendMessage(new ChatMessage(k % 2 ? MessageRole::Assistant : MessageRole::User,
                                                        KillWriterRecords::messageText(n, k),
                                                        QDateTime::currentDateTimeUtc()));
        if (KillWriterRecords::hasDocument(n)) {
            auto* document = new MarlixDocument(KillWriterRecords::title(n) + QStringLiteral(".pdf"), n);
            document->setConversation(conversation);
            context.insert(document);
            for (int k = 0; k < KillWriterRecords::chunksPerDocument; ++k) {
                auto* chunk =
                    new DocumentChunk(KillWriterRecords::messageText(n, k), k, KillWriterRecords::vector(n, k));
                document->appendChunk(chunk);
                context.insert(chunk);
            }
        }
        // An update of an already stored row in the same transaction.
        if (previous)
            previous->setUpdatedAt(QDateTime::currentDateTimeUtc());
        previous = conversation;
        if (!context.save(&error)) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(error));
            return 1;
        }
        std::printf("saved %s %lld\n", qPrintable(conversation->id().toString(QUuid::WithoutBraces)), n);
        std::fflush(stdout);
    }
}
