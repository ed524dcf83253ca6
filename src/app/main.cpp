// MarlixApp: Ondrel's entry point. Opens the conversation store and shows the one window.

#include "app/ApplicationSetup.h"
#include "app/ContentController.h"
#include "app/SingleInstance.h"
#include "session/ModelManager.h"
#include "store/StoreContext.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

Q_IMPORT_QML_PLUGIN(OndrelPlugin)

namespace {

[[noreturn]] void exitWithoutDisplay()
{
    std::fputs("Ondrel needs a graphical session: start it from your desktop, where a display is open.\n"
               "Without one, ondrel-cli does the same work in a terminal: \"ondrel-cli chat\" chats with the model,\n"
               "\"ondrel-cli --help\" lists everything else it does (conversations, send, attach, export, ...).\n",
               stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// True when the window system is to be found from the environment alone (no platform named with
// -platform or QT_QPA_PLATFORM) and the environment names no display.
bool noDisplayNamed(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return false;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!qEnvironmentVariableIsEmpty(name))
            return false;
    return true;
}

// While the window system starts, its messages are held back: when it cannot start (a display
// that does not answer), Qt's own lines and its abort give way to the message above; when it
// starts, they are passed on as they came.
struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
QtMessageHandler passOn = nullptr;

void holdStartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg)
        exitWithoutDisplay();
    heldMessages.push_back({type, QString::fromUtf8(context.category ? context.category : ""), text});
}

void releaseStartupMessages()
{
    qInstallMessageHandler(passOn);
    for (const HeldMessage& message : heldMessages) {
        const QByteArray category = message.category.toUtf8();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        passOn ? passOn(message.type, context, message.text) : qt_message_output(message.type, context, message.text);
    }
    heldMessages.clear();
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationVersion(QStringLiteral(ONDREL_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ondrel: private AI chat on your own computer."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption modelOption(
        QStringLiteral("model"),
        QStringLiteral("Load the model folder DIR as it is: offline, with no consent screen and no download. "
                       "The environment variable ONDREL_MODEL_DIR does the same."),
        QStringLiteral("DIR"));
    parser.addOption(modelOption);
    const QCommandLineOption repoOption(
        QStringLiteral("repo"),
        QStringLiteral("Download the model from the hub repository OWNER/NAME (default: %1). A repository whose "
                       "weights are not quantised (a Llama model) is converted to 4 bits once, after its download. "
                       "The environment variable ONDREL_MODEL_REPO does the same.")
            .arg(ModelManager::defaultRepositoryID),
        QStringLiteral("OWNER/NAME"));
    parser.addOption(repoOption);
    const QCommandLineOption serveOption(
        QStringLiteral("serve"),
        QStringLiteral("While the window is open, serve its model over the OpenAI-compatible HTTP API at "
                       "http://127.0.0.1:PORT/v1 (as ondrel-cli serve does; ONDREL_API_KEY sets a key)."),
        QStringLiteral("PORT"));
    parser.addOption(serveOption);
    const QCommandLineOption embeddingModelOption(
        QStringLiteral("embedding-model"),
        QStringLiteral("Choose document passages with the sentence encoder in folder DIR (a sentence-transformers "
                       "repository as published) instead of the one downloaded with the model. The environment "
                       "variable ONDREL_EMBEDDING_MODEL_DIR does the same."),
        QStringLiteral("DIR"));
    parser.addOption(embeddingModelOption);
    parser.addPositionalArgument(
        QStringLiteral("files"),
        QStringLiteral("PDF files to attach to a new conversation once the model is ready. When Ondrel is already "
                       "running, its window comes to the front and attaches them, and this start ends."),
        QStringLiteral("[FILE...]"));
    {
        // --help and --version are answered before the window system is touched, so that they
        // work without a display. Other mistakes are reported below, once the window system has
        // taken its own options (-platform, ...) out of the arguments.
        QCoreApplication commandLine(argc, argv);
        parser.parse(QCoreApplication::arguments());
        if (parser.isSet(helpOption))
            parser.showHelp();
        if (parser.isSet(versionOption))
            parser.showVersion();
        if (parser.isSet(repoOption) && !ModelManager::isValidRepositoryID(parser.value(repoOption))) {
            std::fprintf(stderr, "ondrel: --repo takes a hub repository id OWNER/NAME, not \"%s\"\n",
                         qPrintable(parser.value(repoOption)));
            return 1;
        }
        bool portIsNumber = false;
        const int port = parser.value(serveOption).toInt(&portIsNumber);
        if (parser.isSet(serveOption) && (!portIsNumber || port < 1 || port > 65535)) {
            std::fprintf(stderr, "ondrel: --serve takes a port from 1 to 65535, not \"%s\"\n",
                         qPrintable(parser.value(serveOption)));
            return 1;
        }
    }

    if (noDisplayNamed(argc, argv))
        exitWithoutDisplay();
    passOn = qInstallMessageHandler(holdStartupMessage);
    QGuiApplication app(argc, argv);
    releaseStartupMessages();
    setUpApplication();
    parser.process(app);

    // One window per user: a running Ondrel is brought to the front, given the files, and this
    // start ends. The options that choose how a window runs (its model, its server) cannot change
    // a running one, so they are refused rather than silently dropped.
    const QList<QUrl> files = SingleInstance::fileUrls(parser.positionalArguments());
    bool ownSetup = false;
    for (const QCommandLineOption* option : {&modelOption, &repoOption, &serveOption, &embeddingModelOption})
        ownSetup = ownSetup || parser.isSet(*option);
    SingleInstance instance;
    QString unanswered;
    switch (instance.start(ownSetup ? QList<QUrl>() : files, 10000, &unanswered)) {
    case SingleInstance::Role::HandedOver:
        if (!ownSetup)
            return 0;
        std::fputs("ondrel: Ondrel is already running, so its window was brought to the front; --model, --repo, "
                   "--serve and --embedding-model apply only to a new start: quit Ondrel, then start it again "
                   "with them.\n",
                   stderr);
        return 1;
    case SingleInstance::Role::Unanswered:
        std::fprintf(stderr, "ondrel: another Ondrel is running but does not answer (%s); starting a second one.\n",
                     qPrintable(unanswered));
        break;
    case SingleInstance::Role::First:
    case SingleInstance::Role::Alone:
        break;
    }

    const QString repository = parser.value(repoOption);
    QString modelDirectory = parser.value(modelOption);
    if (modelDirectory.isEmpty())
        modelDirectory = qEnvironmentVariable("ONDREL_MODEL_DIR");
    ModelManager::useEncoder(parser.value(embeddingModelOption));

    // A store that cannot be opened is reported in the window; the file is left as it is.
    StoreContext context;
    context.openDefault();

    QQmlApplicationEngine engine;
    engine.setInitialProperties({
        {QStringLiteral("context"), QVariant::fromValue(&context)},
        {QStringLiteral("localModelDirectory"), modelDirectory},
        {QStringLiteral("modelRepository"), repository},
        {QStringLiteral("servePort"), parser.value(serveOption).toInt()},
    });
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(mainWindowUrl()));
    if (!engine.rootObjects().isEmpty()) {
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        auto* content = window ? window->property("content").value<QObject*>() : nullptr;
        auto* controller = content ? content->property("controller").value<ContentController*>() : nullptr;
        instance.setWindow(window);
        if (controller) {
            QObject::connect(&instance, &SingleInstance::filesRequested, controller, &ContentController::openFiles);
            controller->openFiles(files);
        }
    }
    return app.exec();
}
