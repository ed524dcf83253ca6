// The window's C++ logic without a window: routing from every load state, relative dates, and
// the message rows of the chat pane over a real store.

#include "DamagedStore.h"

#include "app/ContentController.h"
#include "app/LocalServer.h"
#include "app/DisplayText.h"
#include "app/MessageListModel.h"
#include "app/RelativeDate.h"
#include "session/ModelManager.h"
#include "session/ConversationStates.h"
#include "session/ReplyGenerator.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/StoreContext.h"

#include <QAbstractItemModelTester>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

namespace {

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a person sees of a message's rich text: its characters with line breaks as "\n", and
// each formatted run marked: B(strong) I(emphasis) C(code) L(link to its target).
QString seen(const QString& html)
{
    QTextDocument document;
    document.setHtml(html);
    QString out;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block != document.begin())
            out += QLatin1Char('\n');
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat format = fragment.charFormat();
            QString text = fragment.text();
            text.replace(QChar::LineSeparator, QLatin1Char('\n'));
            if (format.fontFixedPitch() || format.fontFamilies().toStringList().contains(QStringLiteral("monospace")))
                text = QStringLiteral("C(%1)").arg(text);
            if (format.fontItalic())
                text = QStringLiteral("I(%1)").arg(text);
            if (format.fontWeight() >= QFont::Bold)
                text = QStringLiteral("B(%1)").arg(text);
            if (format.isAnchor())
                text = QStringLiteral("L(%1 -> %2)").arg(text, format.anchorHref());
            out += text;
        }
    }
    return out;
}

}  // namespace

using Screen = ContentController::Screen;

class LogicTest : public QObject {
    Q_OBJECT

private Q_SLOTS:

    // ondrel --serve: the window's own model answers HTTP requests while the window replies too;
    // each waits for the other, and neither changes the other's reply.
    void localServerSharesTheWindowsModel()
    {
        QTemporaryDir directory;
        StoreContext context;
        QVERIFY(context.open(directory.filePath(QStringLiteral("store.sqlite"))));
        ModelManager manager;
        manager.setLocalModelDirectory(QStringLiteral(ONDREL_TINY_MODEL_DIR));
        manager.replies().setSampling(0.0f, 1);
        // read conversations kept in memory only (no files in the user's cache)
        manager.replies().setConversationStates(std::make_shared<ConversationStates>(
            ConversationStateCache::defaultBudget(), directory.filePath(QStringLiteral("states")), 0));
        manager.replies().setReplyTokenLimit(40);
        LocalServer server(&manager);
        QTcpServer probe;  // a free port
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const int port = probe.serverPort();
        probe.close();
        server.setPort(port);
        QVERIFY(server.address().isEmpty());
        QCoro::waitFor(manager.start());
        QCOMPARE(manager.loadState().kind(), LoadState::Kind::Ready);
        QCOMPARE(server.address(), QStringLiteral("http://127.0.0.1:%1/v1").arg(port));

        QNetworkAccessManager network;
        const auto ask = [&] {
            QNetworkRequest request(QUrl(server.address() + QStringLiteral("/chat/completions")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            const QJsonObject body{
                {QStringLiteral("model"), QStringLiteral("tiny-model")},
                {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                                    {QStringLiteral("content"), QStringLiteral("Hi")}}}},
                {QStringLiteral("max_tokens"), 200},
                {QStringLiteral("temperature"), 0}};
            return network.post(request, QJsonDocument(body).toJson());
        };
        const auto answerOf = [](QNetworkReply* reply) {
            if (!reply->isFinished()) {
                QEventLoop loop;
                QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
                loop.exec();
            }
            const QJsonObject body = QJsonDocument::fromJson(reply->readAll()).object();
            reply->deleteLater();
            return body[QStringLiteral("choices")][0][QStringLiteral("message")][QStringLiteral("content")].toString();
        };
        const auto windowReply = [&](const QString& title) {
            auto* conversation = new Conversation(title);
            context.insert(conversation);
            QCoro::waitFor(manager.send(QStringLiteral("Hello"), conversation, &context));
            return conversation->sortedMessages().last()->text();
        };

        const QString alone = answerOf(ask());
        QVERIFY(!alone.isEmpty());
        const QString windowAlone = windowReply(QStringLiteral("First"));
        QVERIFY(!windowAlone.isEmpty());
        // both at once: the request is in line while the window's reply runs, or the other way
        QNetworkReply* during = ask();
        const QString windowDuring = windowReply(QStringLiteral("Second"));
        QCOMPARE(answerOf(during), alone);
        QCOMPARE(windowDuring, windowAlone);
    }
    // Inline Markdown only; every other character stays visible, HTML is never read.
    void messagesShowInlineMarkdownAndEveryOtherCharacter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const auto row = [](const char* name, const QString& text, const QString& shown) {
            QTest::newRow(name) << text << shown;
        };
        row("template argument", "Please use std::vector<int> here", "Please use std::vector<int> here");
        row("comparison", "a < b && b > c", "a < b && b > c");
        row("tags", "<b>x</b> <script>alert(1)</script>", "<b>x</b> <script>alert(1)</script>");
        row("entities", "&amp; &lt; &#65; &nbsp;", "&amp; &lt; &#65; &nbsp;");
        row("line breaks", "Line one.\nLine two.\r\nLine three.\n\nAfter a blank line.",
            "Line one.\nLine two.\nLine three.\n\nAfter a blank line.");
        row("runs of spaces", "a    b\tc", "a    b\tc");
        row("block syntax stays", "# Heading?\n- item\n> quote\n1. one", "# Heading?\n- item\n> quote\n1. one");
        row("strong and emphasis", "**bold**, __bold__, *em* and _em_", "B(bold), B(bold), I(em) and I(em)");
        row("nested", "***both*** and **a *b* c**", "B(I(both)) and B(a )B(I(b))B( c)");
        row("inline code", "use `a<b> **x**` here", "use C(a<b> **x**) here");
        row("double backticks", "``a ` b``", "C(a ` b)");
        row("unclosed markers", "2 * 3 * 4 and **open and snake_case_name", "2 * 3 * 4 and **open and snake_case_name");
        row("escapes", "\\*not em\\* and \\`tick\\`", "*not em* and `tick`");
        row("link", "see [the docs](https://example.org/a?b=1&c=2)",
            "see L(the docs -> https://example.org/a?b=1&c=2)");
        row("autolink", "<https://example.org>", "L(https://example.org -> https://example.org)");
        row("unsafe link", "[x](javascript:alert(1))", "[x](javascript:alert(1))");
        row("percent signs", "100% of %1 and %2", "100% of %1 and %2");
        row("brackets in link text", "[a [b] c](http://x)", "L(a [b] c -> http://x)");
        row("link in a link", "[[a](http://x)](http://y)", "[L(a -> http://x)](http://y)");
        row("empty link in a link", "[[](http:)](http:)", "[](http:)");
        row("autolink in link text", "[<http://a>](http://b)", "[L(http://a -> http://a)](http://b)");
        row("code in link text", "[`]`](http://x)", "L(C(]) -> http://x)");
        row("emphasis around a link", "*see [docs](http://x)*", "I(see )L(I(docs) -> http://x)");
        row("unclosed brackets", "[[[a] [b](c) [d](", "[[[a] [b](c) [d](");
    }

    void messagesShowInlineMarkdownAndEveryOtherCharacter()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(seen(DisplayText::messageHtml(text)), shown);
    }

    // However deep brackets nest, the innermost is the link and the others stay text: a link
    // holds no link. 17,000 levels (about 200,000 characters) once overflowed the stack.
    void deeplyNestedLinksAreOneLink()
    {
        const int depth = 17'000;
        const QString text = QStringLiteral("[").repeated(depth) + u'a' + QStringLiteral("](http://x)").repeated(depth);
        const QString html = DisplayText::messageHtml(text);
        QCOMPARE(html.count(QStringLiteral("<a ")), 1);
        QCOMPARE(seen(html),
                 QStringLiteral("[").repeated(depth - 1) + QStringLiteral("L(a -> http://x)") +
                     QStringLiteral("](http://x)").repeated(depth - 1));
    }

    // Every word of a title that starts with a word of the search is bold, in any letter case and
    // without its accents; the rest is escaped text.
    void searchWordsAreHighlightedInTitles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("shown");
        QTest::newRow("case, accents and markup") << QStringLiteral("Café <notes> & cafés") << QStringLiteral("CAFE")
                                                  << QStringLiteral("<b>Café</b> &lt;notes&gt; &amp; <b>cafés</b>");
        QTest::newRow("each word of the search") << QStringLiteral("Trip to Lisbon") << QStringLiteral("lis to")
                                                 << QStringLiteral("Trip <b>to</b> <b>Lisbon</b>");
        QTest::newRow("not inside a word") << QStringLiteral("Trip") << QStringLiteral("rip") << QStringLiteral("Trip");
    }
    void searchWordsAreHighlightedInTitles()
    {
        QFETCH(QString, title);
        QFETCH(QString, search);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::highlightedWords(title, search), shown);
    }

    // Each line break of a title, of any kind, becomes one space; other spaces stay.
    void titlesAreShownOnOneLine_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("every kind of break") << QStringLiteral("first\nsecond\r\nthird\rfourth\u2028fifth")
                                             << QStringLiteral("first second third fourth fifth");
        QTest::newRow("spaces kept") << QStringLiteral("  two\n\nbreaks ") << QStringLiteral("  two  breaks ");
    }
    void titlesAreShownOnOneLine()
    {
        QFETCH(QString, title);
        QFETCH(QString, shown);
        QCOMPARE(DisplayText::singleLine(title), shown);
    }

    void routingFollowsTheLoadState_data()
    {
        QTest::addColumn<LoadState>("state");
        QTest::addColumn<Screen>("screen");
        QTest::newRow("notLoaded") << LoadState::notLoaded() << Screen::Loading;
        QTest::newRow("loading") << LoadState::loading(0.25, QStringLiteral("Downloading: 500 / 2000 MB"))
                                 << Screen::Loading;
        QTest::newRow("awaitingConsent") << LoadState::awaitingConsent() << Screen::FirstLaunch;
        QTest::newRow("ready") << LoadState::ready() << Screen::Conversations;
        QTest::newRow("error") << LoadState::error(QStringLiteral("Repository not available locally"))
                               << Screen::DownloadError;
    }
    void routingFollowsTheLoadState()
    {
        QFETCH(LoadState, state);
        QFETCH(Screen, screen);
        QCOMPARE(ContentController::screenFor(state), screen);
    }

    void aStoreThatDidNotOpenIsTheScreen()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("broken.sqlite"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();

        StoreContext context;
        QVERIFY(!context.open(path));
        ContentController controller;
        controller.setContext(&context);
        QCOMPARE(controller.screen(), Screen::StoreError);
        QVERIFY(!controller.storeError().isEmpty());
        controller.start();
        QCOMPARE(controller.manager()->loadState(), LoadState::notLoaded());
        QCOMPARE(QFileInfo(path).size(), 4096);
    }

    // A damaged store's screen offers two ways on, and neither writes to the file: reading it, or
    // keeping it aside and starting a new store.
    void aDamagedStoreCanBeReadOrSetAside()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("damaged.sqlite"));
        {
            StoreContext context;
            QVERIFY(context.open(path));
            auto* conversation = new Conversation(QStringLiteral("kept"));
            context.insert(conversation);
            conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("lost"), QDateTime()));
            QVERIFY(context.save());
        }
        QVERIFY(damageTable(path, "chat_message"));
        const QByteArray bytes = contents(path);

        for (const bool readOnly : {true, false}) {
            StoreContext context;
            QVERIFY(!context.open(path));
            ContentController controller;
            controller.setLocalModelDirectory(directory.filePath(QStringLiteral("no-model")));
            controller.setContext(&context);
            QCOMPARE(controller.screen(), Screen::StoreError);
            QVERIFY(controller.storeDamaged());
            QVERIFY(controller.storeNotice().isEmpty());
            if (readOnly) {
                controller.openDamagedStoreReadOnly();
                QVERIFY(context.isReadOnly());
                QCOMPARE(context.conversations()->count(), 1);
                QCOMPARE(contents(path), bytes);
            } else {
                controller.setDamagedStoreAside();
                QVERIFY(context.isOpen() && !context.isReadOnly());
                QCOMPARE(context.conversations()->count(), 0);
                QCOMPARE(contents(context.setAsidePath()), bytes);
                QVERIFY(controller.storeNotice().contains(context.setAsidePath()));
            }
            QVERIFY(controller.screen() != Screen::StoreError);
            QVERIFY(!controller.storeDamaged());
            QVERIFY(!controller.storeNotice().isEmpty());
            // The app goes on: the model starts loading (from a folder that is not there).
            QTRY_COMPARE(controller.manager()->loadState().kind(), LoadState::Kind::Error);
        }
    }

    void relativeDates_data()
    {
        QTest::addColumn<qint64>("offsetSeconds");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, qint64 offsetSeconds, const QString& text,
                            const QString& locale = QStringLiteral("en_US")) {
            QTest::newRow(name) << offsetSeconds << locale << text;
        };
        row("now", 0, QStringLiteral("now"));
        row("seconds", -30, QStringLiteral("30 seconds ago"));
        row("one minute", -61, QStringLiteral("1 minute ago"));
        row("hours", -2 * 3600 - 5, QStringLiteral("2 hours ago"));
        row("yesterday", -26 * 3600, QStringLiteral("yesterday"));
        row("days", -3 * 86400, QStringLiteral("3 days ago"));
        row("last week", -8 * 86400, QStringLiteral("last week"));
        row("months", -65 * 86400, QStringLiteral("2 months ago"));
        row("last year", -400 * 86400, QStringLiteral("last year"));
        row("a second ahead", 1, QStringLiteral("now"));
        row("a day ahead", 26 * 3600, QStringLiteral("now"));
        row("yesterday in German", -26 * 3600, QStringLiteral("gestern"), QStringLiteral("de_DE"));
    }
    void relativeDates()
    {
        QFETCH(qint64, offsetSeconds);
        QFETCH(QString, locale);
        QFETCH(QString, text);
        const QDateTime now = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);
        QCOMPARE(RelativeDate::format(now.addSecs(offsetSeconds), now, locale), text);
    }

    void messageRowsFollowTheConversation()
    {
        QTemporaryDir directory;
        StoreContext context;
        QVERIFY(context.open(directory.filePath(QStringLiteral("store.sqlite"))));
        auto* conversation = new Conversation(QStringLiteral("New Chat"));
        context.insert(conversation);

        ModelManager manager;
        MessageListModel rows;
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rows.setManager(&manager);
        rows.setConversation(conversation);
        QCOMPARE(rows.rowCount(), 0);

        const QDateTime start = QDateTime::currentDateTimeUtc();
        // Attached out of order: rows follow the timestamps.
        conversation->appendMessage(new ChatMessage(MessageRole::Assistant, QString(), start.addSecs(2)));
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("*hi*"), start.addSecs(1)));
        QCOMPARE(rows.rowCount(), 2);
        const auto text = [&](int row) {
            return rows.data(rows.index(row), MessageListModel::BubbleTextRole).toString();
        };
        const auto role = [&](int row) { return rows.data(rows.index(row), MessageListModel::RoleRole).toString(); };
        QCOMPARE(role(0), QStringLiteral("user"));
        QCOMPARE(text(0), QStringLiteral("*hi*"));
        QCOMPARE(role(1), QStringLiteral("assistant"));
        QCOMPARE(text(1), QStringLiteral("No reply"));

        // A newer message is inserted as a row; the earlier rows stay.
        QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("again"), start.addSecs(3)));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(reset.count(), 0);

        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        conversation->sortedMessages().at(1)->setText(QStringLiteral("Stored reply"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(text(1), QStringLiteral("Stored reply"));

        // Only the newest message, when it is the assistant's, is the reply that can be
        // regenerated; a reply appended takes that over from the row before it.
        const auto newest = [&](int row) {
            return rows.data(rows.index(row), MessageListModel::NewestReplyRole).toBool();
        };
        QCOMPARE(QList<bool>({newest(0), newest(1), newest(2)}), QList<bool>({false, false, false}));
        changed.clear();
        conversation->appendMessage(new ChatMessage(MessageRole::Assistant, QStringLiteral("reply"), start.addSecs(4)));
        QCOMPARE(QList<bool>({newest(1), newest(2), newest(3)}), QList<bool>({false, false, true}));
        conversation->appendMessage(new ChatMessage(MessageRole::User, QStringLiteral("more"), start.addSecs(5)));
        QVERIFY(!newest(3));
        QVERIFY(!newest(4));
        bool told = false;
        for (const QList<QVariant>& change : std::as_const(changed))
            told |= change.at(0).toModelIndex().row() == 3 &&
                change.at(2).value<QList<int>>().contains(MessageListModel::NewestReplyRole);
        QVERIFY2(told, "the row that stopped being the newest reply was not told");
    }
};

QTEST_MAIN(LogicTest)
#include "tst_logic.moc"
