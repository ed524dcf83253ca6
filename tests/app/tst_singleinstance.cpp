// One Ondrel per user: two real starts of the built ondrel binary on a session bus of the test's
// own (a dbus-daemon it starts) under the test's X server. A second start brings the running
// window to the front, hands over its files (attached in the first one's store) and ends; one that
// asks for a window of its own (--serve) is refused; a first start that does not answer, or no
// session bus at all, leaves every start to run on its own.

#include "store/StoreContext.h"

#include "RunningApp.h"

#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <memory>

namespace {

// A session bus for the test alone, gone with it.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const QString& folder)
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (program.isEmpty())
            return;
        m_daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                 QStringLiteral("--address=unix:path=") + folder + QStringLiteral("/bus")});
        if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateSessionBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// A start that is expected to end by itself, in `folder`: its exit code, or -1 when it did not end
// in time.
int runToTheEnd(const QProcessEnvironment& environment, const QStringList& arguments, QString* errors = nullptr,
                const QString& folder = {})
{
    QProcess app;
    app.setProcessEnvironment(environment);
    app.setWorkingDirectory(folder);
    app.start(QStringLiteral(ONDREL_APP_BINARY), arguments);
    if (!app.waitForFinished(30000)) {
        app.kill();
        app.waitForFinished();
        return -1;
    }
    if (errors)
        *errors = QString::fromUtf8(app.readAllStandardError());
    return app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
}

const QString readyTitle = QStringLiteral("New Chat \u2014 Ondrel");

}  // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        if (!m_x.usable())
            QSKIP("needs an X server with the XTEST extension (run under xvfb-run)");
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        m_bus = std::make_unique<PrivateSessionBus>(m_home->path());
        if (m_bus->address().isEmpty())
            QSKIP("needs dbus-daemon for a session bus of the test's own");
        m_environment = isolatedEnvironment(*m_home);
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus->address());
    }
    void cleanup()
    {
        m_bus.reset();
        m_home.reset();
    }

    // The second start ends at once with 0, the first window comes up from under another window,
    // and the PDF named to the second is attached in the first's store.
    void aSecondStartRaisesTheFirstAndHandsOverItsFiles()
    {
        AppProcess first(m_environment, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        const xcb_window_t window = shownWindow(m_x, first, readyTitle, 60000);
        QVERIFY(window);

        // Without files: the window comes forward.
        QVERIFY(startsAboveACover(window, {}, 0));

        // With a PDF given by a path relative to the second start's folder.
        QVERIFY(QFile::copy(QStringLiteral(ONDREL_TESTDATA_DIR "/pdfs/crazyones-pdfa.pdf"),
                            m_home->filePath(QStringLiteral("report.pdf"))));
        QVERIFY(startsAboveACover(window, {QStringLiteral("report.pdf")}, 0));
        const QString store = storePath(*m_home);
        QTRY_COMPARE_WITH_TIMEOUT(
            storeValue(store, "SELECT file_name FROM marlix_document").value_or(QVariant()).toByteArray(),
            QByteArray("report.pdf"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(storeCount(store, "SELECT COUNT(*) FROM document_chunk").value_or(0) > 0, 30000);
        // Into the first conversation, still empty, rather than a new one beside it.
        QCOMPARE(storeCount(store, "SELECT COUNT(*) FROM conversation").value_or(-1), 1);
        QVERIFY(first.state() == QProcess::Running);
    }

    // Options that choose how a window runs cannot change the running one: the start says so and
    // fails, after bringing the running window forward.
    void aSecondStartWithItsOwnOptionsIsRefused()
    {
        AppProcess first(m_environment, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        const xcb_window_t window = shownWindow(m_x, first, readyTitle, 60000);
        QVERIFY(window);
        QString errors;
        QVERIFY(startsAboveACover(window, {QStringLiteral("--serve"), QStringLiteral("18431")}, 1, &errors));
        QVERIFY2(errors.contains(QStringLiteral("already running")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("--serve")), qPrintable(errors));
    }

    // A first start that holds the name but does not answer (here: stopped) does not keep a
    // second from running: it starts its own window after waiting for the answer.
    void aFirstStartThatDoesNotAnswerIsStartedBeside()
    {
        AppProcess first(m_environment, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(shownWindow(m_x, first, readyTitle, 60000));
        ::kill(pid_t(first.processId()), SIGSTOP);
        AppProcess second(m_environment, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        const bool shown = shownWindow(m_x, second, readyTitle, 60000) != 0;
        ::kill(pid_t(first.processId()), SIGCONT);
        QVERIFY(shown);
    }

    // Without a session bus every start runs on its own, as before.
    void withoutASessionBusEachStartRunsOnItsOwn()
    {
        QProcessEnvironment noBus = isolatedEnvironment(*m_home);
        AppProcess first(noBus, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(shownWindow(m_x, first, readyTitle, 60000));
        AppProcess second(noBus, {QStringLiteral("--model"), QStringLiteral(ONDREL_TINY_MODEL_DIR)});
        QVERIFY(shownWindow(m_x, second, readyTitle, 60000));
        QVERIFY(first.state() == QProcess::Running);
    }

private:
    // Covers `window` with one of the test's own, then starts ondrel with `arguments` from the
    // test's folder: true when that start ended with `exitCode` and `window` came up over the cover.
    bool startsAboveACover(xcb_window_t window, const QStringList& arguments, int exitCode, QString* errors = nullptr)
    {
        const xcb_window_t cover = m_x.coverScreen();
        if (!QTest::qWaitFor([&] { return m_x.isAbove(cover, window); }, 5000))
            return false;
        const int exited = runToTheEnd(m_environment, arguments, errors, m_home->path());
        if (exited != exitCode) {
            qWarning("ondrel %s ended with %d", qPrintable(arguments.join(QLatin1Char(' '))), exited);
            return false;
        }
        return QTest::qWaitFor([&] { return m_x.isAbove(window, cover); }, 5000);
    }

    XServer m_x;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PrivateSessionBus> m_bus;
    QProcessEnvironment m_environment;
};

QTEST_GUILESS_MAIN(SingleInstanceTest)

#include "tst_singleinstance.moc"
