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

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <functional>
#include <optional>

namespace {

constexpr xcb_keysym_t kReturn = 0xff0d;
constexpr xcb_keysym_t kTab = 0xff09;
constexpr xcb_keysym_t kEscape = 0xff1b;
constexpr xcb_keysym_t kShift = 0xffe1;
constexpr xcb_keysym_t kControl = 0xffe3;

// Keyboard input and window lookups through the X server, with the XTEST extension: the events
// reach the application exactly as a real keyboard's would.
class XServer {
public:
    XServer()
    {
        int screenNumber = 0;
        // The X server resets when its last client leaves (the previous test's app and
        // connection); connections made during the reset fail, so try again for a moment.
        for (int attempt = 0; attempt < 40; ++attempt) {
            m_connection = xcb_connect(nullptr, &screenNumber);
            if (!xcb_connection_has_error(m_connection))
                break;
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            QTest::qWait(50);
        }
        if (!m_connection)
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(m_connection, &m_xtest);
        m_hasXtest = xtest && xtest->present;
        readKeyboardMapping();
    }
    ~XServer()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    bool usable() const { return m_connection && !xcb_connection_has_error(m_connection) && m_hasXtest; }

    // The viewable top-level window of process `pid`, or 0.
    xcb_window_t windowOf(qint64 pid)
    {
        const xcb_atom_t pidAtom = atom("_NET_WM_PID");
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            const QByteArray owner = property(children[i], pidAtom, XCB_ATOM_CARDINAL);
            if (owner.size() != 4 || *reinterpret_cast<const quint32*>(owner.constData()) != quint32(pid))
                continue;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, children[i]),
                                                nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
                found = children[i];
            free(attributes);
        }
        free(tree);
        return found;
    }

    QString title(xcb_window_t window)
    {
        return QString::fromUtf8(property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")));
    }

    void focus(xcb_window_t window)
    {
        xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        xcb_flush(m_connection);
    }

    // Presses and releases `symbol`, with the given modifier keys held.
    void press(xcb_keysym_t symbol, QList<xcb_keysym_t> modifiers = {})
    {
        const auto [code, shifted] = keycode(symbol);
        if (shifted)
            modifiers.append(kShift);
        for (xcb_keysym_t modifier : modifiers)
            fakeInput(XCB_KEY_PRESS, keycode(modifier).first);
        fakeInput(XCB_KEY_PRESS, code);
        fakeInput(XCB_KEY_RELEASE, code);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
            fakeInput(XCB_KEY_RELEASE, keycode(*it).first);
        xcb_flush(m_connection);
        QTest::qWait(15);
    }

    void type(const QString& text)
    {
        for (QChar character : text)
            press(character.unicode());
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, strlen(name), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 1024),
                                   nullptr);
        QByteArray value;
        if (reply)
            value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    void readKeyboardMapping()
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        m_minKeycode = setup->min_keycode;
        xcb_get_keyboard_mapping_reply_t* reply =
            xcb_get_keyboard_mapping_reply(m_connection,
                                           xcb_get_keyboard_mapping(m_connection, setup->min_keycode,
                                                                    setup->max_keycode - setup->min_keycode + 1),
                                           nullptr);
        if (!reply)
            return;
        m_perKeycode = reply->keysyms_per_keycode;
        const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
        m_symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
    }

    // The keycode that gives `symbol`, and whether Shift is needed for it.
    std::pair<xcb_keycode_t, bool> keycode(xcb_keysym_t symbol) const
    {
        for (int column = 0; column < 2 && column < m_perKeycode; ++column)
            for (std::size_t code = 0; code * m_perKeycode < m_symbols.size(); ++code)
                if (m_symbols[code * m_perKeycode + column] == symbol)
                    return {xcb_keycode_t(m_minKeycode + code), column == 1};
        qWarning("no key for keysym 0x%x", symbol);
        return {0, false};
    }

    // One XTEST FakeInput request: a key or button event as if from the real device.
    void fakeInput(uint8_t type, uint8_t detail)
    {
        uint8_t request[36] = {};
        request[4] = type;
        request[5] = detail;
        iovec parts[3];
        parts[2].iov_base = request;
        parts[2].iov_len = sizeof request;
        xcb_protocol_request_t protocol = {1, &m_xtest, 2 /* FakeInput */, 1};
        xcb_send_request(m_connection, 0, parts + 2, &protocol);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_extension_t m_xtest = {"XTEST", 0};
    bool m_hasXtest = false;
    xcb_keycode_t m_minKeycode = 0;
    int m_perKeycode = 0;
    std::vector<xcb_keysym_t> m_symbols;
};

// The first value of `sql` on the store file, read with a connection of its own while the app runs.
std::optional<QVariant> storeValue(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    std::optional<QVariant> result;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 200);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER)
                result = QVariant(qint64(sqlite3_column_int64(statement, 0)));
            else
                result = QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                                             sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

std::optional<qint64> storeCount(const QString& path, const char* sql)
{
    const std::optional<QVariant> value = storeValue(path, sql);
    return value ? std::optional<qint64>(value->toLongLong()) : std::nullopt;
}

// The built app, started in `environment` with `arguments`, its output beside the test's;
// killed when the test ends while it still runs.
class AppProcess : public QProcess {
public:
    AppProcess(const QProcessEnvironment& environment, const QStringList& arguments)
    {
        setProcessEnvironment(environment);
        setProcessChannelMode(QProcess::ForwardedChannels);
        start(QStringLiteral(ONDREL_APP_BINARY), arguments);
    }
    ~AppProcess() override
    {
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished();
        }
    }
};

// The app's window once its title is `title`, focused for typing; 0 when it did not show that in time.
xcb_window_t shownWindow(XServer& x, const AppProcess& app, const QString& title, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeoutMs) {
        if (const xcb_window_t window = x.windowOf(app.processId()); window && x.title(window) == title) {
            x.focus(window);
            return window;
        }
        QTest::qWait(50);
    }
    return 0;
}

}  // namespace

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

    static QString storePath(const QTemporaryDir& home)
    {
        return home.filePath(QStringLiteral("xdg_data_home/Ondrel/Ondrel/") +
                             QFileInfo(StoreContext::defaultStorePath()).fileName());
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

    static QProcessEnvironment isolatedEnvironment(const QTemporaryDir& home)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString path = home.filePath(QString::fromLatin1(name).toLower());
            QDir().mkpath(path);
            environment.insert(QString::fromLatin1(name), path);
        }
        environment.remove(QStringLiteral("ONDREL_MODEL_DIR"));
        environment.remove(QStringLiteral("ONDREL_MODEL_REPO"));
        return environment;
    }
};

QTEST_GUILESS_MAIN(EndToEndTest)

#include "tst_endtoend.moc"
