// End to end: the built ondrel binary in a real X window (the test runs under Xvfb), used through
// the X server's input the way a person at the keyboard would, against a loopback model hub that
// serves a small generated model. What it did is read back from the window title, the settings
// file and the conversation store on disk.

#include "LoopbackHub.h"
#include "TestPdfWriter.h"
#include "documents/PdfText.h"
#include "documents/TextChunker.h"
#include "session/ModelManager.h"
#include "store/ChatMessage.h"
#include "store/Conversation.h"
#include "store/ConversationListModel.h"
#include "store/DocumentChunk.h"
#include "store/MarlixDocument.h"
#include "store/StoreContext.h"

#include "RunningApp.h"

#include <QFile>
#include <QSettings>

#include <functional>

class EndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchDownloadChatAndAttach()
    {
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");

        QTemporaryDir home;
        QVERIFY(home.isValid());
        hubtest::LoopbackHub hub(ModelManager::defaultRepositoryID.toStdString(), ONDREL_TINY_MODEL_DIR);

        QProcessEnvironment environment = isolatedEnvironment(home);
        environment.insert(QStringLiteral("ONDREL_HUB_ENDPOINT"), QString::fromStdString(hub.endpoint()));
        const QString settingsFile = home.filePath(QStringLiteral("xdg_config_home/Ondrel/Ondrel.conf"));
        const QString storeFile = storePath(home);
        const auto consentStored = [&] {
            return QSettings(settingsFile, QSettings::IniFormat).value(ModelManager::consentDefaultsKey).toBool();
        };

        AppProcess app(environment, {});
        QVERIFY(app.waitForStarted());
        const xcb_window_t window = shownWindow(x, app, QStringLiteral("Ondrel"), 25000);
        QVERIFY(window);

        // First launch: the consent screen waits; nothing is fetched and nothing is stored yet.
        QTest::qWait(1500);
        QCOMPARE(hub.listingRequests(), 0);
        QVERIFY(!consentStored());

        // Its button has the focus: Space gives consent, then the model downloads and loads, and
        // a first conversation opens.
        x.press(' ');
        QTRY_VERIFY_WITH_TIMEOUT(consentStored(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(x.title(window), QStringLiteral("New Chat \u2014 Ondrel"), 60000);
        QVERIFY(hub.listingRequests() >= 1);
        QVERIFY(hub.fileRequests() >= 1);
        QTRY_COMPARE_WITH_TIMEOUT(storeCount(storeFile, "SELECT COUNT(*) FROM conversation").value_or(-1), 1, 5000);

        // A typed message: the conversation is titled from it, and the reply is produced and
        // stored in its placeholder.
        QElapsedTimer replyTime;
        replyTime.start();
        x.type(QStringLiteral("hello there"));
        x.press(kReturn);
        QTRY_COMPARE_WITH_TIMEOUT(x.title(window), QStringLiteral("hello there \u2014 Ondrel"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            storeCount(storeFile, "SELECT COUNT(*) FROM chat_message WHERE role = 'assistant' AND text <> ''")
                .value_or(-1),
            1, 120000);
        qInfo("reply produced and stored in %lld ms", replyTime.elapsed());

        // A PDF through the attach button and the file picker: Shift+Tab from the input field to
        // the attach button, Space opens the picker, Ctrl+L takes a path.
        const QString pdf = home.filePath(QStringLiteral("report.pdf"));
        QVERIFY(QFile::copy(QStringLiteral(ONDREL_TESTDATA_DIR "/pdfs/crazyones-pdfa.pdf"), pdf));
        attachThroughThePicker(x, pdf);
        QTRY_VERIFY_WITH_TIMEOUT(storeCount(storeFile, "SELECT COUNT(*) FROM document_chunk").value_or(0) > 0, 60000);

        // Ctrl+Q quits.
        QTest::qWait(1000);
        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);

        // What a later launch finds.
        StoreContext context;
        QVERIFY(context.open(storeFile));
        QCOMPARE(context.conversations()->count(), 1);
        Conversation* conversation = context.conversations()->conversationAt(0);
        QCOMPARE(conversation->title(), QStringLiteral("hello there"));
        const QList<ChatMessage*> messages = conversation->sortedMessages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0]->role(), MessageRole::User);
        QCOMPARE(messages[0]->text(), QStringLiteral("hello there"));
        QCOMPARE(messages[1]->role(), MessageRole::Assistant);
        QVERIFY(!messages[1]->text().isEmpty());
        QCOMPARE(conversation->documents().size(), 1);
        QCOMPARE(conversation->documents()[0]->fileName(), QStringLiteral("report.pdf"));
        QVERIFY(!conversation->documents()[0]->chunks().isEmpty());
    }

    // A model folder already on disk is loaded as it is: no consent screen, no request to the hub.
    void modelFolderGivenAtStart_data()
    {
        QTest::addColumn<bool>("asOption");
        QTest::newRow("--model DIR") << true;
        QTest::newRow("ONDREL_MODEL_DIR") << false;
    }
    void modelFolderGivenAtStart()
    {
        QFETCH(bool, asOption);
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        QTemporaryDir home;
        hubtest::LoopbackHub hub(ModelManager::defaultRepositoryID.toStdString(), ONDREL_TINY_MODEL_DIR);
        QProcessEnvironment environment = isolatedEnvironment(home);
        environment.insert(QStringLiteral("ONDREL_HUB_ENDPOINT"), QString::fromStdString(hub.endpoint()));
        QStringList arguments;
        if (asOption)
            arguments << QStringLiteral("--model") << QStringLiteral(ONDREL_TINY_MODEL_DIR);
        else
            environment.insert(QStringLiteral("ONDREL_MODEL_DIR"), QStringLiteral(ONDREL_TINY_MODEL_DIR));

        AppProcess app(environment, arguments);
        QVERIFY(app.waitForStarted());
        QVERIFY(shownWindow(x, app, QStringLiteral("New Chat \u2014 Ondrel"), 60000));
        QCOMPARE(hub.listingRequests() + hub.fileRequests(), 0);
        QVERIFY(!QSettings(home.filePath(QStringLiteral("xdg_config_home/Ondrel/Ondrel.conf")), QSettings::IniFormat)
                     .contains(ModelManager::consentDefaultsKey));
        QTest::qWait(300);
        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitCode(), 0);
    }

    // Started where there is no display (none named, or one that does not answer), the app says
    // that it needs a graphical session and how to use ondrel-cli instead, and exits with 1
    // rather than aborting in the window system's plugin.
    void withoutADisplayItSaysSoAndExits_data()
    {
        QTest::addColumn<QString>("display");
        QTest::newRow("no display named") << QString();
        QTest::newRow("a display that does not answer") << QStringLiteral(":4711");
    }
    void withoutADisplayItSaysSoAndExits()
    {
        QFETCH(QString, display);
        QTemporaryDir home;
        QProcessEnvironment environment = isolatedEnvironment(home);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
            environment.remove(QString::fromLatin1(name));
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        QProcess app;
        app.setProcessEnvironment(environment);
        app.start(QStringLiteral(ONDREL_APP_BINARY), {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(app.waitForFinished(15000));
        const QString errors = QString::fromUtf8(app.readAllStandardError());
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 1);
        QVERIFY2(errors.startsWith(QStringLiteral("Ondrel needs a graphical session")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("ondrel-cli")), qPrintable(errors));
        QVERIFY2(!errors.contains(QStringLiteral("platform plugin")), qPrintable(errors));
        QVERIFY(!QFile::exists(storePath(home)));
    }

    // Text in many scripts sends Qt's text layout to fallback fonts without OpenType tables; its
    // notes about them ("OpenType support missing for ...") do not fill the app's standard error.
    void textInManyScriptsLeavesStandardErrorQuiet()
    {
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        QTemporaryDir home;
        {
            StoreContext context;
            const QString storeFile = storePath(home);
            QVERIFY(QDir().mkpath(QFileInfo(storeFile).absolutePath()) && context.open(storeFile));
            auto* conversation = new Conversation(QStringLiteral("Scripts"));
            context.insert(conversation);
            conversation->appendMessage(new ChatMessage(
                MessageRole::User,
                QStringLiteral("שלום مرحبا สวัสดี "
                               "你好 한국어 हिन्दी ∑∫ ★"),
                QDateTime::currentDateTimeUtc()));
            QVERIFY(context.save());
        }
        QProcess app;
        app.setProcessEnvironment(isolatedEnvironment(home));
        app.setProcessChannelMode(QProcess::SeparateChannels);
        app.start(QStringLiteral(ONDREL_APP_BINARY), {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(app.waitForStarted());
        QElapsedTimer waited;
        waited.start();
        xcb_window_t window = 0;
        while (!window && waited.elapsed() < 60000) {
            if (const xcb_window_t shown = x.windowOf(app.processId());
                shown && x.title(shown) == QStringLiteral("Scripts — Ondrel"))
                window = shown;
            QTest::qWait(50);
        }
        QVERIFY(window);
        x.focus(window);
        QTest::qWait(1000);
        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        const QString errors = QString::fromUtf8(app.readAllStandardError());
        QVERIFY2(!errors.contains(QStringLiteral("OpenType support missing")), qPrintable(errors));
    }

    // Quitting while a long prompt is being read ends the process at once; the reply's
    // placeholder stays stored, empty.
    void quittingDuringPromptProcessingEndsTheProcess()
    {
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        QTemporaryDir home;
        QProcessEnvironment environment = isolatedEnvironment(home);
        const QString storeFile = storePath(home);
        QVERIFY(writeLongHistory(storeFile, {}));

        AppProcess app(environment, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(app.waitForStarted());
        QVERIFY(shownWindow(x, app, QStringLiteral("Long history \u2014 Ondrel"), 60000));
        QTest::qWait(500);
        x.type(QStringLiteral("go"));
        x.press(kReturn);
        QTRY_COMPARE_WITH_TIMEOUT(storeCount(storeFile, "SELECT COUNT(*) FROM chat_message").value_or(-1), 3, 10000);
        // Quit soon after the placeholder is stored, while the prompt is surely still being read:
        // the tiny model reads this history (about 64,000 tokens) in 1.6 s with 15 threads, 5 s
        // with 2 (`ondrel-cli bench -p 64000 -n 0` on a 15-core machine).
        QTest::qWait(300);

        QElapsedTimer quitting;
        quitting.start();
        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        qInfo("the process ended %lld ms after Ctrl+Q", quitting.elapsed());
        QVERIFY2(quitting.elapsed() < 3000, "the process went on reading the prompt after the window closed");
        QCOMPARE(app.exitCode(), 0);
        QCOMPARE(storeCount(storeFile, "SELECT COUNT(*) FROM chat_message WHERE role = 'assistant' AND text = ''"),
                 std::optional<qint64>(1));
    }

    // Escape stops a reply: here while the long conversation is still being read, so the reply
    // stays empty and the next message is taken at once. Then Ctrl+R gives the newest reply
    // anew, in the same message, and leaves every other message as it was.
    void stopAndRegenerateThroughTheKeyboard()
    {
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        QTemporaryDir home;
        const QString storeFile = storePath(home);
        QVERIFY(writeLongHistory(storeFile, QStringLiteral("An earlier answer.")));
        const auto count = [&](const char* sql) { return storeCount(storeFile, sql).value_or(-1); };

        AppProcess app(isolatedEnvironment(home), {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(app.waitForStarted());
        QVERIFY(shownWindow(x, app, QStringLiteral("Long history \u2014 Ondrel"), 60000));
        QTest::qWait(500);
        x.type(QStringLiteral("go"));
        x.press(kReturn);
        QTRY_COMPARE_WITH_TIMEOUT(count("SELECT COUNT(*) FROM chat_message"), 4, 10000);
        QTest::qWait(300);
        x.press(kEscape);
        // The field is taken again at once: had the reply gone on reading, the keys would be lost.
        QTest::qWait(700);
        x.type(QStringLiteral("again"));
        x.press(kReturn);
        QTRY_COMPARE_WITH_TIMEOUT(count("SELECT COUNT(*) FROM chat_message"), 6, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(count("SELECT COUNT(*) FROM chat_message WHERE role = 'assistant' AND text <> ''"), 2,
                                  60000);
        QCOMPARE(count("SELECT COUNT(*) FROM chat_message WHERE role = 'assistant' AND text = ''"), 1);

        const char* newestReply =
            "SELECT id FROM chat_message WHERE role = 'assistant' ORDER BY timestamp DESC LIMIT 1";
        const char* newestText =
            "SELECT text FROM chat_message WHERE role = 'assistant' ORDER BY timestamp DESC LIMIT 1";
        const std::optional<QVariant> newestID = storeValue(storeFile, newestReply);
        const std::optional<QVariant> updated = storeValue(storeFile, "SELECT updated_at FROM conversation");
        QVERIFY(newestID && updated);
        QTest::qWait(300);
        x.press('r', {kControl});
        // cleared and saved at once, then written anew when the reply ends
        QTRY_VERIFY_WITH_TIMEOUT(storeValue(storeFile, "SELECT updated_at FROM conversation") != updated &&
                                     !storeValue(storeFile, newestText).value_or(QVariant()).toByteArray().isEmpty(),
                                 60000);
        QCOMPARE(storeValue(storeFile, newestReply), newestID);
        QCOMPARE(count("SELECT COUNT(*) FROM chat_message"), 6);
        QCOMPARE(count("SELECT COUNT(*) FROM chat_message WHERE role = 'assistant' AND text = ''"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM chat_message WHERE text = 'An earlier answer.'"), 1);
        QCOMPARE(count("SELECT COUNT(*) FROM chat_message WHERE role = 'user' AND text IN ('go', 'again')"), 2);

        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitCode(), 0);
    }

    // An import goes on when its conversation's pane is replaced (Ctrl+N opens another), and the
    // store gets the whole document.
    void anImportGoesOnWhenThePaneIsReplaced()
    {
        XServer x;
        if (!x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        QTemporaryDir home;
        const QString storeFile = storePath(home);
        const QString pdf = home.filePath(QStringLiteral("long-report.pdf"));
        // Reading alone takes longer than the key presses below, so that Ctrl+N lands during the
        // import: the report has twice the pages until it does on this machine (2,000 pages
        // took over half a second on two cores, but less on fifteen).
        std::vector<QStringList> pages;
        std::optional<PdfText> text;
        QElapsedTimer reading;
        do {
            const std::size_t first = pages.size();
            pages.resize(first == 0 ? 2000 : 2 * first);
            for (std::size_t page = first; page < pages.size(); ++page)
                for (int line = 0; line < 30; ++line)
                    pages[page]
                        << QStringLiteral("page %1 line %2 of a long report with words to embed").arg(page).arg(line);
            QVERIFY(writeTestPdf(pdf, pages));
            reading.start();
            text = extractText(pdf);
            QVERIFY(text);
        } while (reading.elapsed() <= 500 && pages.size() < 32000);
        QVERIFY2(reading.elapsed() > 500, "the test PDF reads too fast to leave its pane during the import");
        const qsizetype chunks = chunkText(text->text, 200, 30).size();

        AppProcess app(isolatedEnvironment(home), {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(app.waitForStarted());
        QVERIFY(shownWindow(x, app, QStringLiteral("New Chat \u2014 Ondrel"), 60000));
        QTest::qWait(500);
        attachThroughThePicker(x, pdf);
        x.press('n', {kControl});
        QTRY_COMPARE_WITH_TIMEOUT(storeCount(storeFile, "SELECT COUNT(*) FROM conversation").value_or(-1), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(storeCount(storeFile, "SELECT COUNT(*) FROM document_chunk").value_or(-1),
                                  qint64(chunks), 120000);
        QCOMPARE(storeCount(storeFile, "SELECT COUNT(*) FROM marlix_document"), std::optional<qint64>(1));
        x.press('q', {kControl});
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitCode(), 0);
    }

private:
    // A store holding one conversation, "Long history", whose message the small model takes many
    // seconds to read, followed by the assistant's `answer` unless it is empty.
    static bool writeLongHistory(const QString& storeFile, const QString& answer)
    {
        StoreContext context;
        if (!QDir().mkpath(QFileInfo(storeFile).absolutePath()) || !context.open(storeFile))
            return false;
        auto* conversation = new Conversation(QStringLiteral("Long history"));
        context.insert(conversation);
        QString history;
        for (int i = 0; i < 13000; ++i)
            history += QStringLiteral("word%1 ").arg(i % 97);
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-60);
        conversation->appendMessage(new ChatMessage(MessageRole::User, history, start));
        if (!answer.isEmpty())
            conversation->appendMessage(new ChatMessage(MessageRole::Assistant, answer, start.addSecs(1)));
        return context.save();
    }

    // The attach button through the keyboard (Shift+Tab from the input field), then the path
    // typed into the file picker.
    static void attachThroughThePicker(XServer& x, const QString& path)
    {
        QTest::qWait(300);
        x.press(kTab, {kShift});
        x.press(' ');
        QTest::qWait(1000);
        x.press('l', {kControl});
        QTest::qWait(300);
        x.type(path);
        x.press(kReturn);
    }
};

QTEST_GUILESS_MAIN(EndToEndTest)

#include "tst_endtoend.moc"
