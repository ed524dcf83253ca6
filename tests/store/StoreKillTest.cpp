/*
 * Kills a separate writer process at random moments and checks that each save it reported is still
 * in the store. runAndKill() starts the writer on the shared store file, kills it, and turns its
 * output into a list of Saved entries. After each round the test checks the file with plain SQL,
 * opens it with a StoreContext, and passes the entries of all rounds so far to expectStored().
 * Contents are never sent between the processes: both sides derive them from the number n through
 * KillWriterRecords.
 */
#include "StoreTestSupport.h"

#include "KillWriterRecords.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/DocumentChunk.h"
#include "store/EmbeddingCodec.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QThread>

namespace {

// One save the writer reported as completed: the id finds the conversation, and n determines what
// it must contain.
struct Saved {
    QUuid id;
    qint64 n;
};

// Runs the writer until it has reported at least a few saves, then kills it after a random pause
// so that the kill lands anywhere in the write-and-save loop.
QList<Saved> runAndKill(const QString& store, qint64 firstN, QRandomGenerator& random)
{
    QProcess writer;
    writer.setProgram(QStringLiteral(STORE_KILL_WRITER));
    writer.setArguments({store, QString::number(firstN)});
    writer.start();
    EXPECT_TRUE(writer.waitForStarted(5000));
    // The writer prints only after a completed save, so any output means at least one save is done
    // and the kill cannot come before it.
    EXPECT_TRUE(writer.waitForReadyRead(10'000)) << writer.readAllStandardError().toStdString();
    // Microseconds, so the pause is anything below 100 ms.
    QThread::usleep(random.bounded(100'000));
    writer.kill();  // SIGKILL
    writer.waitForFinished(5000);
    // A process ended by a signal counts as CrashExit. A writer that stopped by itself, for
    // example because a save failed, gives NormalExit and fails here.
    EXPECT_EQ(writer.exitStatus(), QProcess::CrashExit) << writer.readAllStandardError().toStdString();

    QList<Saved> saved;
    for (const QByteArray& line : writer.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Splitting leaves an empty piece after the last line break, which has one field and is
        // skipped.
        if (fields.size() == 3 && fields[0] == "saved")
            saved.append({QUuid::fromString(QLatin1String(fields[1])), fields[2].toLongLong()});
    }
    return saved;
}

// An ASSERT in here leaves only this function, so the caller goes on to the next record.
void expectStored(StoreContext& context, const Saved& saved)
{
    Conversation* conversation = context.conversation(saved.id);
    ASSERT_NE(conversation, nullptr) << "conversation " << saved.n << " lost";
    EXPECT_EQ(conversation->title(), KillWriterRecords::title(saved.n));
    const QList<ChatMessage*> messages = conversation->sortedMessages();
    ASSERT_EQ(messages.size(), KillWriterRecords::messagesPerConversation) << saved.n;
    for (int k = 0; k < messages.size(); ++k)
        EXPECT_EQ(messages[k]->text(), KillWriterRecords::messageText(saved.n, k)) << saved.n;
    if (!KillWriterRecords::hasDocument(saved.n)) {
        EXPECT_TRUE(conversation->documents().isEmpty());
        return;
    }
    ASSERT_EQ(conversation->documents().size(), 1) << saved.n;
    const QList<DocumentChunk*> chunks = conversation->documents().first()->chunks();
    ASSERT_EQ(chunks.size(), KillWriterRecords::chunksPerDocument) << saved.n;
    for (int k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chunks[k]->index(), k);
        EXPECT_EQ(decodeEmbedding(chunks[k]->embeddingData()), KillWriterRecords::vector(saved.n, k)) << saved.n;
    }
}

class StoreKillTest : public StoreTest { };

TEST_F(StoreKillTest, AKilledWriterLosesNoCompletedSaveAndLeavesAnOpenableStore)
{
    QRandomGenerator random(QRandomGenerator::global()->generate());
    QList<Saved> allSaved;
    qint64 nextN = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const QList<Saved> saved = runAndKill(storePath(), nextN, random);
        ASSERT_FALSE(saved.isEmpty());
        allSaved += saved;
        // If the last reported n is 37, the next round starts at 1037. A save that completed just
        // before the kill without being printed may have used 38, and that number is not reused.
        nextN = saved.last().n + 1'000;  // any unsaved conversation of this round must not be mistaken

        {
            RawStore raw(storePath());
            EXPECT_EQ(raw.text("PRAGMA integrity_check"), QStringLiteral("ok"));
            EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_foreign_key_check"), 0);
        }
        StoreContext context;
        QString error;
        ASSERT_TRUE(context.open(storePath(), &error)) << error.toStdString();
        // Goes through the records of earlier rounds again, so a later kill that damages older
        // data is noticed too.
        for (const Saved& record : std::as_const(allSaved))
            expectStored(context, record);
    }
}

}  // namespace
