/*
 * Checks what the export command prints, and what it refuses, against a store filled in the test
 * process. The fixture writes two conversations to a temporary store file; each test then starts
 * the program on that file and compares its output with the same source texts, with the library's
 * own Markdown, or with another command's output. One test damages the file first and checks that
 * its bytes stay as they were. The tests lean on the fixture's fixed layout: which text is the
 * title, which message has which role, and which conversation is newer.
 */
#include "CliRun.h"
#include "DamagedStore.h"
#include "ExportTexts.h"

#include "session/ConversationExport.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

// `ondrel-cli export` as a separate process on a real store file.

namespace {

CliRun cliExport(const QStringList& arguments)
{
    return cli(QStringList{"export"} + arguments);
}

// Holds one full conversation (m_id) with messages, a document and a chunk, and one without
// messages (m_olderID). The ids are kept as text without braces, the form the JSON output uses.
class CliExportCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs on a
        // half-built store.
        ASSERT_TRUE(m_folder.isValid());
        // The context is local to SetUp, so it is gone before a test starts the program on the
        // same file.
        StoreContext context;
        ASSERT_TRUE(context.open(store()));
        const QStringList texts = exportTexts();

        auto* older = new Conversation(QStringLiteral("Older"));
        context.insert(older);
        // Set an hour back so that the newest-first order is certain. This conversation is also
        // inserted first, so a list in insertion order would fail the test.
        older->setUpdatedAt(QDateTime::currentDateTimeUtc().addSecs(-3600));
        m_olderID = older->id().toString(QUuid::WithoutBraces);

        auto* conversation = new Conversation(texts[0]);
        context.insert(conversation);
        const QDateTime start = QDateTime::currentDateTimeUtc();
        // Even positions are the user's and odd ones the assistant's, and each message is one
        // second later than the one before, so order by time is also the order of the texts:
        // texts[7] is an assistant message at start + 7 s.
        for (int i = 0; i < texts.size(); ++i)
            conversation->appendMessage(
                new ChatMessage(i % 2 ? MessageRole::Assistant : MessageRole::User, texts[i], start.addSecs(i)));
        auto* document = new MarlixDocument(texts[2] + QStringLiteral(".pdf"), 3);
        document->setConversation(conversation);
        context.insert(document);
        // The chunk needs a vector so that the JSON test can show that vectors are left out.
        const std::vector<double> vector{0.25, 0.5};
        auto* chunk = new DocumentChunk(texts[7], 0, vector);
        document->appendChunk(chunk);
        context.insert(chunk);
        m_id = conversation->id().toString(QUuid::WithoutBraces);
        QString error;
        ASSERT_TRUE(context.save(&error)) << error.toStdString();
    }

    QString store() const { return m_folder.filePath(QStringLiteral("store.sqlite")); }

    QTemporaryDir m_folder;
    QString m_id;
    QString m_olderID;
};

}  // namespace

TEST_F(CliExportCommand, JsonOfOneConversationGivesBackEveryText)
{
    const CliRun run = cliExport({"--store", store(), "--conversation", m_id, "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonObject object = QJsonDocument::fromJson(run.out).object();
    const QStringList texts = exportTexts();
    EXPECT_EQ(object["id"].toString(), m_id);
    EXPECT_TRUE(object["title"].toString() == texts[0]);
    const QJsonArray messages = object["messages"].toArray();
    ASSERT_EQ(messages.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        EXPECT_TRUE(messages[i]["text"].toString() == texts[i]) << "message " << i;
        EXPECT_EQ(messages[i]["role"].toString(), i % 2 ? "assistant" : "user");
    }
    const QJsonObject document = object["documents"].toArray()[0].toObject();
    EXPECT_TRUE(document["fileName"].toString() == texts[2] + QStringLiteral(".pdf"));
    EXPECT_EQ(document["pageCount"].toInteger(), 3);
    EXPECT_TRUE(document["chunks"].toArray().at(0)["text"].toString() == texts[7]);
    // The raw output is searched, so a key at any depth would be found. The sample texts must not
    // contain this word themselves.
    EXPECT_FALSE(run.out.contains("embedding"));
}

TEST_F(CliExportCommand, MarkdownIsTheDefaultForOneConversation)
{
    const CliRun run = cliExport({"--store", store(), "--conversation", m_id});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    StoreContext context;
    ASSERT_TRUE(context.open(store()));
    // The expected text comes from the library function run here on the same store. The comparison
    // is by bytes, so even one extra line feed from the command would fail.
    const QString expected = ConversationExport::markdown(*context.conversation(QUuid::fromString(m_id)));
    EXPECT_TRUE(run.out == expected.toUtf8()) << run.out.left(200).toStdString();
    const QStringList texts = exportTexts();
    EXPECT_TRUE(QString::fromUtf8(run.out).startsWith(QStringLiteral("# ") + texts[0] + QStringLiteral("\n\n")));
    // Text 7 has an odd position, so it is an assistant message and stands under the Ondrel
    // heading.
    EXPECT_TRUE(
        QString::fromUtf8(run.out).contains(QStringLiteral("\n## Ondrel\n\n") + texts[7] + QStringLiteral("\n")));
    EXPECT_EQ(cliExport({"--store", store(), "--conversation", m_id, "--format", "markdown"}).out, run.out);
}

TEST_F(CliExportCommand, AllIsAJsonArrayNewestFirst)
{
    // With --all the default format is JSON, unlike the Markdown default for one conversation, so
    // both spellings must give the same list.
    for (const QStringList& arguments : {QStringList{"--all"}, QStringList{"--all", "--format", "json"}}) {
        const CliRun run = cliExport(QStringList{"--store", store()} + arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        const QJsonArray list = QJsonDocument::fromJson(run.out).array();
        ASSERT_EQ(list.size(), 2) << arguments.join(' ').toStdString();
        EXPECT_EQ(list[0]["id"].toString(), m_id);
        EXPECT_EQ(list[0]["messages"].toArray().size(), exportTexts().size());
        EXPECT_EQ(list[1]["id"].toString(), m_olderID);
        EXPECT_EQ(list[1]["title"].toString(), "Older");
    }
}

TEST_F(CliExportCommand, WrongRequestsFailWithAMessageAndNoOutput)
{
    // Each row is added after --store, so the empty row is a request that names a store but no
    // conversation. The message is only a part of the expected error text.
    const struct {
        QStringList arguments;
        const char* message;
    } cases[] = {
        {{"--conversation", QUuid::createUuid().toString()}, "No conversation with the id"},
        {{"--conversation", "not-an-id"}, "No conversation with the id"},
        {{"--conversation", m_id, "--format", "html"}, "Unknown format"},
        {{"--all", "--format", "markdown"}, "--all writes JSON only"},
        {{}, "--conversation ID or --all"},
        {{"--all", "--conversation", m_id}, "excludes"},
    };
    for (const auto& wrong : cases) {
        const CliRun run = cliExport(QStringList{"--store", store()} + wrong.arguments);
        const std::string what = wrong.arguments.join(' ').toStdString();
        EXPECT_NE(run.exitCode, 0) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what;
        EXPECT_TRUE(run.err.contains(wrong.message)) << what << ": " << run.err.toStdString();
    }
}

// `show` prints what `export --format json` does, with each document's chunks by index only.
TEST_F(CliExportCommand, ShowIsTheJsonExportWithChunkIndexes)
{
    const CliRun shown = cli({"show", "--store", store(), "--conversation", m_id});
    ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
    // The expected object is the JSON export with one change: the fixture's only document gets its
    // chunk list replaced by [0], the index of its single chunk. A second document in the fixture
    // would need the same treatment here. QJsonObject equality does not depend on key order.
    QJsonObject expected =
        QJsonDocument::fromJson(cliExport({"--store", store(), "--conversation", m_id, "--format", "json"}).out)
            .object();
    QJsonObject document = expected["documents"].toArray().at(0).toObject();
    document["chunks"] = QJsonArray{0};
    expected["documents"] = QJsonArray{document};
    EXPECT_EQ(QJsonDocument::fromJson(shown.out).object(), expected);
}

// A damaged store is read as far as it can be and never changed: export gives every conversation
// and message SQLite can still read (here all of them: only the documents' passages are lost), with
// a warning; a command that would change the store refuses.
TEST_F(CliExportCommand, ADamagedStoreIsExportedAsFarAsItCanBeReadAndNeverChanged)
{
    ASSERT_TRUE(damageTable(store(), "document_chunk"));
    QFile file(store());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Read after the damage is done, so the later comparison is with the damaged file, not the
    // sound one.
    const QByteArray bytes = file.readAll();
    file.close();

    const CliRun run = cliExport({"--store", store(), "--all"});
    // Reading a damaged store still counts as success. The warning goes to standard error, so
    // standard output stays JSON that can be parsed.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("is damaged")) << run.err.toStdString();
    const QJsonArray conversations = QJsonDocument::fromJson(run.out).array();
    ASSERT_EQ(conversations.size(), 2);
    const QJsonObject exported = conversations[0].toObject();
    EXPECT_EQ(exported["id"].toString(), m_id);
    const QJsonArray messages = exported["messages"].toArray();
    const QStringList texts = exportTexts();
    ASSERT_EQ(messages.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i)
        EXPECT_TRUE(messages[i].toObject()["text"].toString() == texts[i]) << i;

    const CliRun changing = cli({"new", "--store", store()});
    EXPECT_EQ(changing.exitCode, 1);
    EXPECT_TRUE(changing.err.contains("is damaged")) << changing.err.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // One comparison covers both commands: neither the export nor the refused new may have altered
    // a byte of the store file.
    EXPECT_EQ(file.readAll(), bytes);
}
