// Store files with damaged pages, as a failing disk or a crash leaves them: SQLite's check of the
// pages finds them when the store opens, and then nothing is ever written to the file. The user
// may read it (what SQLite can still read of it is listed) or set it aside and start anew.
#include "StoreTestSupport.h"

#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <algorithm>

namespace {

class StoreDamageTest : public StoreTest {
protected:
    // A store of `count` conversations "conversation <i>", each with one message "message <i>".
    void makeStore(int count)
    {
        StoreContext context;
        ASSERT_TRUE(context.open(storePath()));
        for (int i = 0; i < count; ++i) {
            auto* conversation = new Conversation(QStringLiteral("conversation %1").arg(i));
            context.insert(conversation);
            conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("message %1").arg(i),
                                                        QDateTime::currentDateTimeUtc()));
        }
        ASSERT_TRUE(context.save());
    }

    // Points the first cell of the conversation table's first page at the second one's bytes: SQLite
    // still reads the table (one row twice, one not at all) and writes to it, but its check of the
    // pages fails ("Rowid 2 out of order", "Multiple uses for byte ...").
    void shareACell()
    {
        const StorePages pages = storePages(storePath(), "conversation");
        QByteArray file = readFile(storePath());
        const qint64 pointers = pages.offset(pages.root) + (pages.root == 1 ? 100 : 0) + 8;
        file.replace(pointers, 2, file.mid(pointers + 2, 2));
        writeFile(storePath(), file);
    }

    // Expects open() to refuse the file as damaged, leaving its bytes as they were.
    void expectDamaged(const QByteArray& bytes)
    {
        StoreContext context;
        QString error;
        EXPECT_FALSE(context.open(storePath(), &error));
        EXPECT_TRUE(context.isDamaged());
        EXPECT_FALSE(context.isOpen());
        EXPECT_TRUE(error.contains(QStringLiteral("is damaged"))) << error.toStdString();
        EXPECT_TRUE(error.contains(storePath())) << error.toStdString();
        context.insert(new Conversation(QStringLiteral("unsaved")));
        EXPECT_FALSE(context.save());
        EXPECT_EQ(readFile(storePath()), bytes);
    }
};

TEST_F(StoreDamageTest, ADamagedStoreIsRefusedAndNeverWrittenTo)
{
    makeStore(3);
    shareACell();
    const QByteArray damaged = readFile(storePath());
    {
        RawStore raw(storePath());
        EXPECT_NE(raw.text("PRAGMA quick_check"), QStringLiteral("ok"));
    }
    ASSERT_EQ(readFile(storePath()), damaged);
    expectDamaged(damaged);
    // Refused again, the same way, the next time: a refusal leaves nothing behind to change that.
    expectDamaged(damaged);
    EXPECT_FALSE(QFile::exists(storePath() + QStringLiteral("-wal")));
}

// A full-text index that SQLite cannot open at all (its structure record damaged) makes the file
// damaged too: no statement on it, not even making it again, can run.
TEST_F(StoreDamageTest, AStoreWhoseSearchIndexCannotBeOpenedIsDamaged)
{
    makeStore(3);
    {
        RawStore raw(storePath());
        raw.exec("UPDATE message_search_data SET block = x'0000000005' WHERE id = 10");
    }
    const QByteArray damaged = readFile(storePath());
    expectDamaged(damaged);
    StoreContext context;
    ASSERT_TRUE(context.openReadOnly(storePath()));
    EXPECT_EQ(context.conversations()->count(), 3);
    EXPECT_EQ(readFile(storePath()), damaged);
}

// Read-only, a damaged file shows what SQLite can still read of it, saves nothing, and stays as
// it was. A damaged page of a table loses the rows on it only: those after it in the table are
// found through the table's index.
TEST_F(StoreDamageTest, ReadOnlyADamagedStoreShowsEveryRowThatCanBeReadAndSavesNothing)
{
    const int count = 400;
    makeStore(count);
    const StorePages pages = storePages(storePath(), "conversation");
    QByteArray file = readFile(storePath());
    const QList<qint64> leaves = childPages(file, pages, pages.root);
    ASSERT_GE(leaves.size(), 3);
    const qint64 damagedLeaf = leaves[1];
    const int lost = cellCount(file, pages, damagedLeaf);
    ASSERT_GT(lost, 0);
    file[pages.offset(damagedLeaf)] = 0;  // no kind of page
    writeFile(storePath(), file);
    expectDamaged(file);

    {
        StoreContext context;
        QString error;
        ASSERT_TRUE(context.openReadOnly(storePath(), &error)) << error.toStdString();
        EXPECT_TRUE(context.isOpen());
        EXPECT_TRUE(context.isReadOnly());
        EXPECT_FALSE(context.decodeErrors().isEmpty());
        const QList<Conversation*> listed = context.conversations()->conversations();
        EXPECT_EQ(listed.size(), count - lost);
        for (Conversation* conversation : listed) {
            const QString number = conversation->title().section(u' ', 1);
            ASSERT_EQ(conversation->sortedMessages().size(), 1) << conversation->title().toStdString();
            EXPECT_EQ(conversation->sortedMessages()[0]->text(), QStringLiteral("message ") + number);
        }
        // The last conversations, on the pages after the damaged one, are among them.
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](Conversation* c) {
            return c->title() == QStringLiteral("conversation %1").arg(count - 1);
        }));

        listed.first()->setTitle(QStringLiteral("changed"));
        context.insert(new Conversation(QStringLiteral("new")));
        QString saveError;
        EXPECT_FALSE(context.save(&saveError));
        EXPECT_TRUE(saveError.contains(QStringLiteral("read-only"))) << saveError.toStdString();
    }
    EXPECT_EQ(readFile(storePath()), file);
    // Nothing was made beside it either.
    EXPECT_EQ(QDir(dirPath()).entryList(QDir::Files), QStringList{QStringLiteral("store.sqlite")});
}

TEST_F(StoreDamageTest, ADamagedStoreIsSetAsideUnchangedAndANewOneStarts)
{
    makeStore(3);
    shareACell();
    const QByteArray damaged = readFile(storePath());

    StoreContext context;
    EXPECT_FALSE(context.open(storePath()));
    ASSERT_TRUE(context.isDamaged());
    QString error;
    ASSERT_TRUE(context.setAsideAndStartNew(&error)) << error.toStdString();
    EXPECT_TRUE(context.isOpen());
    EXPECT_FALSE(context.isDamaged());
    EXPECT_EQ(context.conversations()->count(), 0);
    const QString aside = context.setAsidePath();
    EXPECT_TRUE(aside.startsWith(storePath() + QStringLiteral(".damaged-"))) << aside.toStdString();
    EXPECT_EQ(readFile(aside), damaged);

    auto* conversation = new Conversation(QStringLiteral("fresh"));
    context.insert(conversation);
    ASSERT_TRUE(context.save());
    StoreContext reopened;
    ASSERT_TRUE(reopened.open(QDir(dirPath()).filePath(QStringLiteral("store.sqlite"))));
    EXPECT_NE(reopened.conversation(conversation->id()), nullptr);
    EXPECT_EQ(readFile(aside), damaged);
}

}  // namespace
