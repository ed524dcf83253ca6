#pragma once

// What the tests of the built ondrel binary share: keyboard input and window lookups through the X
// server (XTEST), the app started as a process in an environment of its own, and reads of its
// store file while it runs.

#include "store/StoreContext.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

inline constexpr xcb_keysym_t kReturn = 0xff0d;
inline constexpr xcb_keysym_t kTab = 0xff09;
inline constexpr xcb_keysym_t kEscape = 0xff1b;
inline constexpr xcb_keysym_t kShift = 0xffe1;
inline constexpr xcb_keysym_t kControl = 0xffe3;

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

    // Whether `upper` is above `lower` among the top-level windows.
    bool isAbove(xcb_window_t upper, xcb_window_t lower)
    {
        xcb_query_tree_reply_t* tree =
            xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree)
            return false;
        int upperAt = -1, lowerAt = -1;
        const xcb_window_t* children = xcb_query_tree_children(tree);  // bottom to top
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            if (children[i] == upper)
                upperAt = i;
            if (children[i] == lower)
                lowerAt = i;
        }
        free(tree);
        return upperAt >= 0 && lowerAt >= 0 && upperAt > lowerAt;
    }

    // A plain window of this connection over the whole screen, shown on top; it goes with the
    // connection.
    xcb_window_t coverScreen()
    {
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, m_root, 0, 0, 4000, 4000, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(m_connection, window);
        const uint32_t top = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(m_connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &top);
        xcb_flush(m_connection);
        return window;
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
inline std::optional<QVariant> storeValue(const QString& path, const char* sql)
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

inline std::optional<qint64> storeCount(const QString& path, const char* sql)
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
inline xcb_window_t shownWindow(XServer& x, const AppProcess& app, const QString& title, int timeoutMs)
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

inline QString storePath(const QTemporaryDir& home)
{
    return home.filePath(QStringLiteral("xdg_data_home/Ondrel/Ondrel/") +
                         QFileInfo(StoreContext::defaultStorePath()).fileName());
}

inline QProcessEnvironment isolatedEnvironment(const QTemporaryDir& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString path = home.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        environment.insert(QString::fromLatin1(name), path);
    }
    environment.remove(QStringLiteral("ONDREL_MODEL_DIR"));
    environment.remove(QStringLiteral("ONDREL_MODEL_REPO"));
    // No session bus: an Ondrel the user runs is never asked to take the test's place.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-session-bus")));
    return environment;
}
