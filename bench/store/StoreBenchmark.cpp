// Benchmarks of the conversation store on a generated store of 2,000 conversations (one of them
// with 1,000 messages, the others with 50: 100,949 messages) and 100 documents of 500 chunks with
// 512-value vectors. Each message names a topic (one of 200) and an item (one of 50), so a search
// can find few messages or, by the words every message shares, all of them.
// The store is generated once into $ONDREL_STORE_BENCH_DIR (default: <tmp>/ondrel-store-bench)
// and reused by later runs.
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"
#include "store/StoreSearch.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// Counts the marker conversation too: the loop in generateStore makes 1,999, and the one titled
// readyTitle is the 2,000th.
constexpr int conversationCount = 2000;
constexpr int messagesPerConversation = 50;
constexpr int longConversationMessages = 1000;
constexpr int documentCount = 100;
constexpr int chunksPerDocument = 500;
constexpr int dimension = 512;
const QString longTitle = QStringLiteral("The long conversation");
// generateStore takes a store that holds this title as finished. Changing the text makes the next
// run build a new store, which is needed after a change to the generated data.
const QString readyTitle = QStringLiteral("Generated store complete, with topics");

QString storePath()
{
    const QString dir = qEnvironmentVariableIsSet("ONDREL_STORE_BENCH_DIR")
        ? qEnvironmentVariable("ONDREL_STORE_BENCH_DIR")
        : QDir::temp().filePath(QStringLiteral("ondrel-store-bench"));
    QDir().mkpath(dir);
    return QDir(dir).filePath(QStringLiteral("store.sqlite"));
}

std::unique_ptr<StoreContext> openStore()
{
    auto context = std::make_unique<StoreContext>();
    // With a delay this long, writing is left to the explicit saveOrDie calls, so an autosave does
    // not fall into a timed section.
    context->setAutosaveDelay(3'600'000);
    QString error;
    if (!context->open(storePath(), &error))
        qFatal("cannot open the benchmark store: %s", qPrintable(error));
    return context;
}

// Returns the first match in list order, or null. The benchmarks use the result for longTitle
// unchecked, relying on main having run generateStore first.
Conversation* findByTitle(StoreContext& context, const QString& title)
{
    for (Conversation* conversation : context.conversations()->conversations()) {
        if (conversation->title() == title)
            return conversation;
    }
    return nullptr;
}

void saveOrDie(StoreContext& context)
{
    QString error;
    if (!context.save(&error))
        qFatal("save failed: %s", qPrintable(error));
}

// Builds the store in batches (a marker conversation written last says it is complete).
void generateStore()
{
    {
        // Has a scope of its own so that this context is closed before the files below are
        // removed.
        auto context = openStore();
        if (findByTitle(*context, readyTitle))
            return;
    }
    // Reached when the marker is missing, as after an interrupted run. SQLite's -wal and -shm
    // files go too, because a leftover log does not belong to the new database.
    QFile::remove(storePath());
    QFile::remove(storePath() + QStringLiteral("-wal"));
    QFile::remove(storePath() + QStringLiteral("-shm"));
    std::fprintf(stderr, "generating the benchmark store at %s ...\n", qPrintable(storePath()));

    auto context = openStore();
    // Conversations start 600 seconds apart, so the last generated one begins 1998 * 600 =
    // 1,198,800 seconds, just under 14 days, after this date. The messages therefore all lie in
    // the past.
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-30);
    const QString text = QStringLiteral("A message of ordinary length with a few sentences in it. ").repeated(4);
    std::vector<double> vector(dimension);
    for (int c = 0; c < conversationCount - 1; ++c) {
        const bool isLong = c == 0;
        auto* conversation = new Conversation(isLong ? longTitle : QStringLiteral("Conversation %1").arg(c));
        context->insert(conversation);
        const int messages = isLong ? longConversationMessages : messagesPerConversation;
        // Even messages are the user's, odd ones the assistant's. The topic follows the
        // conversation and the item the message: message 3 of conversation 217 begins "About
        // topic17, item3." In a conversation of 50 messages each item occurs once, in the long one
        // 20 times.
        for (int m = 0; m < messages; ++m)
            conversation->appendMessage(
                new ChatMessage(m % 2 ? MessageRole::Assistant : MessageRole::User,
                                QStringLiteral("About topic%1, item%2. ").arg(c % 200).arg(m % 50) + text,
                                start.addSecs(qint64(c) * 600 + m)));
        conversation->setUpdatedAt(start.addSecs(qint64(c) * 600 + messages));
        if (c < documentCount) {
            auto* document = new MarlixDocument(QStringLiteral("document-%1.pdf").arg(c), 40);
            document->setConversation(conversation);
            context->insert(document);
            for (int k = 0; k < chunksPerDocument; ++k) {
                // Refills the whole vector for each chunk with repeatable values from -0.5 to
                // 0.499. For c = 1, k = 2, i = 3 the sum is 31 + 14 + 3 = 48, which gives 0.048 -
                // 0.5 = -0.452.
                for (int i = 0; i < dimension; ++i)
                    vector[size_t(i)] = double((c * 31 + k * 7 + i) % 1000) / 1000.0 - 0.5;
                auto* chunk = new DocumentChunk(text, k, vector);
                document->appendChunk(chunk);
                context->insert(chunk);
            }
        }
        // True at c = 49, 99 and so on up to 1949. The last 49 conversations, 1950 to 1998, are
        // written by the save after the loop.
        if (c % 50 == 49) {
            saveOrDie(*context);
            // Drop the saved objects: the store is reopened for each batch to keep memory small.
            context = openStore();
        }
    }
    // Saved after the earlier batches, so a run stopped before this point leaves no marker and the
    // next one starts over.
    context->insert(new Conversation(readyTitle));
    saveOrDie(*context);
}

void BM_OpenAndListConversations(benchmark::State& state)
{
    for (auto _ : state) {
        auto context = openStore();
        ConversationListModel* list = context->conversations();
        qint64 characters = 0;
        for (int row = 0; row < list->rowCount(); ++row)
            characters += list->data(list->index(row), ConversationListModel::TitleRole).toString().size();
        benchmark::DoNotOptimize(characters);
        if (list->rowCount() != conversationCount)
            state.SkipWithError("unexpected conversation count");
        state.PauseTiming();
        context.reset();
        state.ResumeTiming();
    }
    state.counters["file_MB"] = double(QFileInfo(storePath()).size()) / 1e6;
}

// Each iteration opens a new context, because a conversation whose messages were already read
// would not show the cost of a first read. Opening, finding the conversation and closing are not
// timed.
void BM_FirstReadOfSortedMessages(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto context = openStore();
        Conversation* conversation = findByTitle(*context, longTitle);
        state.ResumeTiming();
        const QList<ChatMessage*> messages = conversation->sortedMessages();
        benchmark::DoNotOptimize(messages.constData());
        state.PauseTiming();
        if (messages.size() != longConversationMessages)
            state.SkipWithError("unexpected message count");
        context.reset();
        state.ResumeTiming();
    }
}

void BM_SortedMessagesAgain(benchmark::State& state)
{
    auto context = openStore();
    Conversation* conversation = findByTitle(*context, longTitle);
    // Reads the messages once before the loop, so the loop measures repeated calls.
    conversation->messages();
    for (auto _ : state) {
        const QList<ChatMessage*> messages = conversation->sortedMessages();
        benchmark::DoNotOptimize(messages.constData());
    }
}

void BM_FirstReadOfDocumentChunks(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto context = openStore();
        Conversation* conversation = findByTitle(*context, longTitle);
        state.ResumeTiming();
        // Needs at least one document; generateStore gives one to each of the first 100
        // conversations, and the long one is the first. The time includes looking up the
        // documents.
        const QList<DocumentChunk*> chunks = conversation->documents().first()->chunks();
        benchmark::DoNotOptimize(chunks.constData());
        state.PauseTiming();
        if (chunks.size() != chunksPerDocument)
            state.SkipWithError("unexpected chunk count");
        context.reset();
        state.ResumeTiming();
    }
}

// Times the append, the new date and the save together. The scratch conversation grows by one
// message per iteration.
void BM_SaveOneMessage(benchmark::State& state)
{
    auto context = openStore();
    // A scratch conversation, deleted afterwards, so the generated store stays as it was.
    auto* conversation = new Conversation(QStringLiteral("scratch"));
    context->insert(conversation);
    saveOrDie(*context);
    for (auto _ : state) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("One more question?"), now));
        conversation->setUpdatedAt(now);
        saveOrDie(*context);
    }
    context->remove(conversation);
    saveOrDie(*context);
}

// The sidebar's search: the conversations with both words in one message (or their title).
// first_ms: until the first 40 conversations are known (what the list shows first).
void BM_Search(benchmark::State& state, const char* text)
{
    qsizetype found = 0;
    double firstSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Made anew in each iteration, so setting up the search counts in both the total and
        // first_ms.
        StoreSearch search(storePath());
        bool early = false;
        found = search
                    .find(QString::fromLatin1(text),
                          [&](const QList<StoreSearch::Hit>&) {
                              // first_ms relies on this callback running at most once per search,
                              // since each call adds the time since `start`.
                              early = true;
                              firstSeconds +=
                                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                          })
                    .size();
        // Without an early report the results are first known when find returns, so the whole
        // search time is taken.
        if (!early)
            firstSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(found);
    }
    state.counters["conversations"] = double(found);
    // firstSeconds is a sum over the iterations, and kAvgIterations divides it by their number:
    // 0.05 seconds over 10 iterations gives 50 / 10 = 5 ms.
    state.counters["first_ms"] = benchmark::Counter(firstSeconds * 1000, benchmark::Counter::kAvgIterations);
}

// Opening a store written before the search indexes existed (version 1): a copy of the file is
// kept beside it, then the index of every message, title and chunk is built in the opening
// transaction.
void BM_MigrateToSearchIndex(benchmark::State& state)
{
    const QString copy = storePath() + QStringLiteral(".migrate");
    for (auto _ : state) {
        state.PauseTiming();
        // QFile::copy does not overwrite, so the copy migrated in the previous iteration has to go
        // first.
        QFile::remove(copy);
        if (!QFile::copy(storePath(), copy))
            qFatal("cannot copy the benchmark store");
        sqlite3* db = nullptr;
        sqlite3_open(copy.toUtf8().constData(), &db);
        // Undoes the later schema in the copy and sets user_version back to 1, so that opening it
        // migrates it. The list has to follow the schema: what a later version adds must be taken
        // out here too.
        for (const char* sql :
             {"DROP TABLE message_source", "DROP TRIGGER message_search_insert", "DROP TRIGGER message_search_delete",
              "DROP TRIGGER message_search_update", "DROP TABLE message_search", "DROP TRIGGER title_search_insert",
              "DROP TRIGGER title_search_delete", "DROP TRIGGER title_search_update", "DROP TABLE title_search",
              "DROP TRIGGER chunk_search_insert", "DROP TRIGGER chunk_search_delete",
              "DROP TRIGGER chunk_search_update", "DROP TABLE chunk_search",
              "ALTER TABLE marlix_document DROP COLUMN embedding_model", "PRAGMA user_version = 1"})
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // `context` is destroyed at the end of the loop body while the timer runs, so closing the
        // store is part of the time.
        state.ResumeTiming();
        StoreContext context;
        QString error;
        if (!context.open(copy, &error))
            qFatal("migration failed: %s", qPrintable(error));
    }
    QFile::remove(copy);
    QFile::remove(copy + QStringLiteral("-wal"));
    QFile::remove(copy + QStringLiteral("-shm"));
}

BENCHMARK_CAPTURE(BM_Search, rare_two_words, "topic17 item3")->Unit(benchmark::kMillisecond);
// As prefixes, topi begins the topic word of every message, and item4 begins item4 and item40 to
// item49, 11 of the 50 items.
BENCHMARK_CAPTURE(BM_Search, prefixes_of_two_words, "topi item4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, words_in_every_message, "ordinary sentences")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateToSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenAndListConversations)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstReadOfSortedMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedMessagesAgain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstReadOfDocumentChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneMessage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Has to come before the benchmarks run, since they look up the long conversation and check
    // the counts.
    generateStore();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
