/*
 * Checks what a stored conversation becomes when it is exported as JSON or Markdown, as bytes or
 * as a file, and how format names and suggested file names are made. The content tests build
 * conversations in the fixture's first context, call reopened(), and pass the second context's
 * objects to the exporter, so text altered by saving can show up too. Everything to be exported
 * has to be added before reopened(), because that call does the saving. The format and file name
 * tests save nothing.
 */
#include "ExportTexts.h"
#include "StoreFixture.h"

#include "session/ConversationExport.h"
#include "store/ConversationListModel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

// The exporter on a real store file: the records are saved, read back by a second context as a
// later launch would, and exported from there.

namespace {

class ConversationExportTest : public StoreFixture {
protected:
    // The same file opened by a second context; the first one's changes are saved first.
    StoreContext* reopened()
    {
        QString error;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns a pointer.
        EXPECT_TRUE(context()->save(&error)) << error.toStdString();
        // A second call in one test destroys the context the first call returned.
        m_reopened = std::make_unique<StoreContext>();
        EXPECT_TRUE(m_reopened->open(storePath(), &error)) << error.toStdString();
        return m_reopened.get();
    }

    // Keeps the second context alive after reopened() returns, so the tests can go on using what
    // they take from it. As a member of the derived class it is destroyed before the members of
    // StoreFixture.
    std::unique_ptr<StoreContext> m_reopened;
};

// Compares with EXPECT_TRUE so that a failure prints the two lengths and the first 60 characters,
// not two whole texts. The lengths are QString sizes, which count UTF-16 units: a character
// outside the basic plane counts as two.
void expectSameText(const QString& actual, const QString& expected, const std::string& what)
{
    EXPECT_TRUE(actual == expected) << what << ": " << actual.size() << " characters read back, " << expected.size()
                                    << " stored; first 60 read back: " << actual.left(60).toStdString();
}

// A parse error is reported but does not stop the test. The result is then an empty object, and
// the caller's comparisons fail on missing values instead of crashing.
QJsonObject parsedObject(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

}  // namespace

TEST_F(ConversationExportTest, JsonGivesBackEveryFieldAndEveryTextExactly)
{
    const QStringList texts = exportTexts();
    Conversation* conversation = newConversation();
    conversation->setTitle(texts[1] + texts[5]);
    // Inserted out of time order: the export follows the timestamps, as the chat does.
    for (int i = 0; i < texts.size(); ++i)
        addMessage(conversation, i % 2 ? MessageRole::Assistant : MessageRole::User, texts[i], (i * 7) % texts.size());
    // The chunks are given vectors so that the check for "embedding" below has something to find
    // if vectors were ever exported.
    addDocument(conversation, texts[2] + QStringLiteral(".pdf"),
                {{0, texts[0], {0.5, -0.25}}, {1, texts[7], {1.0, 0.0}}});
    addDocument(conversation, QStringLiteral("empty.pdf"), {});
    const QUuid id = conversation->id();

    const Conversation* stored = reopened()->conversation(id);
    // ASSERT, since the pointer is dereferenced on the next line.
    ASSERT_NE(stored, nullptr);
    const QByteArray bytes = ConversationExport::bytes(*stored, ConversationExport::Format::Json);
    // Searches the raw bytes, so a key at any depth is found. It also means that no text from
    // exportTexts() may contain this word.
    EXPECT_FALSE(bytes.contains("embedding")) << "vectors are left out";
    const QJsonObject object = parsedObject(bytes);

    EXPECT_EQ(object["id"].toString(), id.toString(QUuid::WithoutBraces));
    expectSameText(object["title"].toString(), texts[1] + texts[5], "title");
    // The format with milliseconds is needed for equality: without it a time ending in .250 would
    // come back as .000 and differ from the stored one.
    EXPECT_EQ(QDateTime::fromString(object["createdAt"].toString(), Qt::ISODateWithMs), stored->createdAt());
    EXPECT_EQ(QDateTime::fromString(object["updatedAt"].toString(), Qt::ISODateWithMs), stored->updatedAt());

    const QList<ChatMessage*> messages = stored->sortedMessages();
    const QJsonArray messageArray = object["messages"].toArray();
    // A missing or extra message ends the test here, before the loop pairs entries by position.
    ASSERT_EQ(messageArray.size(), texts.size());
    for (int i = 0; i < messageArray.size(); ++i) {
        const QJsonObject message = messageArray[i].toObject();
        EXPECT_EQ(message["id"].toString(), messages[i]->id().toString(QUuid::WithoutBraces));
        EXPECT_EQ(message["role"].toString(), toRawValue(messages[i]->role()));
        EXPECT_EQ(QDateTime::fromString(message["timestamp"].toString(), Qt::ISODateWithMs), messages[i]->timestamp());
        expectSameText(message["text"].toString(), messages[i]->text(), "message " + std::to_string(i));
        if (i > 0) {
            // Strictly increasing times need distinct offsets, and (i * 7) % n gives those only
            // while the number of texts is not a multiple of 7. With 8 texts the offsets are 0, 7,
            // 6, 5, 4, 3, 2, 1; with 14 they would repeat from the third text on.
            EXPECT_LT(messages[i - 1]->timestamp(), messages[i]->timestamp());
        }
    }
    // The loop compares the export with the reopened store, so a text changed by saving would look
    // right on both sides. This compares with the original texts instead. Sorting removes the
    // effect of time order and, unlike a set, still notices a text that appears twice.
    QStringList exportedTexts;
    for (const QJsonValue& message : messageArray)
        exportedTexts.append(message["text"].toString());
    exportedTexts.sort();
    QStringList storedTexts = texts;
    storedTexts.sort();
    EXPECT_TRUE(exportedTexts == storedTexts) << "every stored text is exported once";

    const QJsonArray documents = object["documents"].toArray();
    ASSERT_EQ(documents.size(), 2);
    const QJsonObject document = documents[0].toObject();
    expectSameText(document["fileName"].toString(), texts[2] + QStringLiteral(".pdf"), "file name");
    EXPECT_EQ(document["id"].toString(), stored->documents()[0]->id().toString(QUuid::WithoutBraces));
    EXPECT_EQ(document["pageCount"].toInteger(), 1);
    EXPECT_EQ(QDateTime::fromString(document["addedAt"].toString(), Qt::ISODateWithMs),
              stored->documents()[0]->addedAt());
    const QJsonArray chunks = document["chunks"].toArray();
    ASSERT_EQ(chunks.size(), 2);
    // toInteger() also gives 0 for a missing key, so it is the 1 of the next chunk that shows the
    // index is written.
    EXPECT_EQ(chunks[0]["index"].toInteger(), 0);
    EXPECT_EQ(chunks[1]["index"].toInteger(), 1);
    EXPECT_EQ(chunks[1]["id"].toString(), stored->documents()[0]->chunks()[1]->id().toString(QUuid::WithoutBraces));
    expectSameText(chunks[0]["text"].toString(), texts[0], "chunk 0");
    expectSameText(chunks[1]["text"].toString(), texts[7], "chunk 1");
    // A document without chunks still gets its entry, after the one added before it.
    EXPECT_EQ(documents[1]["fileName"].toString(), "empty.pdf");
    EXPECT_TRUE(documents[1]["chunks"].toArray().isEmpty());
}

TEST_F(ConversationExportTest, AllIsAnArrayNewestFirst)
{
    Conversation* older = newConversation();
    older->setTitle(QStringLiteral("Older"));
    // A minute's distance keeps the order certain even when both conversations are created within
    // the same millisecond.
    older->setUpdatedAt(QDateTime::currentDateTimeUtc().addSecs(-60));
    Conversation* newer = newConversation();
    newer->setTitle(QStringLiteral("Newer"));
    addMessage(newer, MessageRole::User, QStringLiteral("hello"), 0);

    StoreContext* stored = reopened();
    const QJsonArray list =
        QJsonDocument::fromJson(ConversationExport::jsonBytes(stored->conversations()->conversations())).array();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]["title"].toString(), "Newer");
    EXPECT_EQ(list[0]["messages"].toArray().at(0)["text"].toString(), "hello");
    EXPECT_EQ(list[1]["title"].toString(), "Older");
    // An entry of the array has to equal the object json() gives for that conversation alone, so
    // the two forms cannot drift apart.
    EXPECT_EQ(list[1].toObject(), ConversationExport::json(*stored->conversation(older->id())));
}

TEST_F(ConversationExportTest, MarkdownHasTitleDateMessagesInOrderAndDocumentNames)
{
    Conversation* conversation = newConversation();
    conversation->setTitle(QStringLiteral("Trip *plans*"));
    addMessage(conversation, MessageRole::Assistant, QStringLiteral("Try **Lisbon**.\n\n<b>or</b> Porto"), 20);
    addMessage(conversation, MessageRole::User, QStringLiteral("Where to go?"), 10);
    // A reply stopped before its first token, or left empty by quitting while it was produced.
    addMessage(conversation, MessageRole::User, QStringLiteral("And in winter?"), 30);
    // The empty reply must still get its heading, with a placeholder as its text.
    addMessage(conversation, MessageRole::Assistant, QString(), 40);
    // The chunk's text must not reach the output; the comparison of the whole string below would
    // show it.
    addDocument(conversation, QStringLiteral("Guide.pdf"), {{0, QStringLiteral("not in Markdown"), {1.0}}});
    addDocument(conversation, QStringLiteral("Map <1>.pdf"), {});

    const Conversation* stored = reopened()->conversation(conversation->id());
    ASSERT_NE(stored, nullptr);
    // Taken from the stored creation time, as the test cannot know it beforehand, and converted to
    // UTC to match the label in the output.
    const QString date = stored->createdAt().toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(ConversationExport::markdown(*stored),
              QStringLiteral("# Trip *plans*\n\n") + date +
                  QStringLiteral(" UTC\n"
                                 "\n## You\n\nWhere to go?\n"
                                 "\n## Ondrel\n\nTry **Lisbon**.\n\n<b>or</b> Porto\n"
                                 "\n## You\n\nAnd in winter?\n"
                                 "\n## Ondrel\n\n*No reply*\n"
                                 "\n## Documents\n\n- Guide.pdf\n- Map <1>.pdf\n"));
    EXPECT_EQ(ConversationExport::bytes(*stored, ConversationExport::Format::Markdown),
              ConversationExport::markdown(*stored).toUtf8());
}

TEST_F(ConversationExportTest, MarkdownWritesEveryTextVerbatimInOrder)
{
    const QStringList texts = exportTexts();
    Conversation* conversation = newConversation();
    for (int i = 0; i < texts.size(); ++i)
        addMessage(conversation, MessageRole::User, texts[i], i);
    const QString markdown = ConversationExport::markdown(*reopened()->conversation(conversation->id()));
    // Where the search for the next message starts. It only moves forward, so a message written
    // before its predecessor is not found.
    qsizetype from = 0;
    for (int i = 0; i < texts.size(); ++i) {
        const qsizetype at = markdown.indexOf(QStringLiteral("## You\n\n") + texts[i] + QLatin1Char('\n'), from);
        EXPECT_GE(at, from) << "message " << i << " is not written as it is, after the one before";
        // After a miss the position stays, and the remaining messages are still checked. After a
        // hit it stops 8 characters, the length of the heading with its line breaks, before the
        // end of the text: a match at 100 with 5 characters gives 105, while the text ends at 113.
        // The next heading is therefore never skipped.
        if (at >= 0)
            from = at + texts[i].size();
    }
}

TEST_F(ConversationExportTest, WriteFileWritesTheFileOrSaysWhyNot)
{
    Conversation* conversation = newConversation();
    addMessage(conversation, MessageRole::User, exportTexts()[5], 0);
    const Conversation* stored = reopened()->conversation(conversation->id());

    const QString path = m_dir.filePath(QStringLiteral("out.json"));
    QString error;
    ASSERT_TRUE(ConversationExport::writeFile(*stored, ConversationExport::Format::Json, path, &error))
        << error.toStdString();
    QFile file(path);
    // Opened without QIODevice::Text, so line endings are not translated and the comparison is
    // byte for byte.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), ConversationExport::bytes(*stored, ConversationExport::Format::Json));
    file.close();

    // The folder does not exist and must not be created. The message has to contain the path
    // exactly as it was passed in.
    const QString missing = m_dir.filePath(QStringLiteral("no such folder/out.md"));
    EXPECT_FALSE(ConversationExport::writeFile(*stored, ConversationExport::Format::Markdown, missing, &error));
    EXPECT_TRUE(error.contains(missing)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(missing));
}

TEST(ConversationExportFormat, NamesAndSuffixes)
{
    EXPECT_EQ(ConversationExport::formatFromName("markdown"), ConversationExport::Format::Markdown);
    EXPECT_EQ(ConversationExport::formatFromName("json"), ConversationExport::Format::Json);
    // Names match exactly: neither another case, a trailing space nor the file suffix "md" is
    // accepted.
    for (const char* name : {"", "md", "JSON", "html", "json "})
        EXPECT_FALSE(ConversationExport::formatFromName(QString::fromLatin1(name))) << name;
    EXPECT_EQ(ConversationExport::suffix(ConversationExport::Format::Markdown), "md");
    EXPECT_EQ(ConversationExport::suffix(ConversationExport::Format::Json), "json");
}

TEST_F(ConversationExportTest, SuggestedFileNameComesFromTheTitle)
{
    // One character, but two UTF-16 units, which the length cases below depend on.
    const QString emoji = QString::fromUtf8("\U0001F600");
    // Forbidden and control characters act as spaces, runs of spaces become one, and leading dots
    // go; if nothing is left the name is "Conversation". The title is cut to 80 UTF-16 units, not
    // counting the suffix, without splitting a pair: after 79 x the emoji would need units 80 and
    // 81, so it is dropped whole, while after 78 x it fills 79 and 80 and only the y goes.
    const struct {
        QString title;
        ConversationExport::Format format;
        QString expected;
    } cases[] = {
        {"Trip plans", ConversationExport::Format::Markdown, "Trip plans.md"},
        {"Trip plans", ConversationExport::Format::Json, "Trip plans.json"},
        {"a/b\\c: \"d\" <e>|f?*", ConversationExport::Format::Markdown, "a b c d e f.md"},
        {"  Two\nlines\tand\x01 tabs  ", ConversationExport::Format::Markdown, "Two lines and tabs.md"},
        {"..hidden", ConversationExport::Format::Json, "hidden.json"},
        {" / \n ", ConversationExport::Format::Markdown, "Conversation.md"},
        {QString(79, 'x') + emoji, ConversationExport::Format::Markdown, QString(79, 'x') + ".md"},
        {QString(78, 'x') + emoji + "y", ConversationExport::Format::Markdown, QString(78, 'x') + emoji + ".md"},
        {QString::fromUtf8("Caf\u00e9 \u4e2d\u6587"), ConversationExport::Format::Json,
         QString::fromUtf8("Caf\u00e9 \u4e2d\u6587.json")},
    };
    Conversation* conversation = newConversation();
    for (const auto& row : cases) {
        // The name is made from the title in memory, so one unsaved conversation serves every row.
        conversation->setTitle(row.title);
        EXPECT_EQ(ConversationExport::suggestedFileName(*conversation, row.format), row.expected);
    }
}
