// MarlixApp: Ondrel's entry point. Opens the conversation store and shows the one window.

#include "app/ApplicationSetup.h"
#include "store/StoreContext.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(OndrelPlugin)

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
    }

    QGuiApplication app(argc, argv);
    setUpApplication();
    parser.process(app);

    QString modelDirectory = parser.value(modelOption);
    if (modelDirectory.isEmpty())
        modelDirectory = qEnvironmentVariable("ONDREL_MODEL_DIR");

    // A store that cannot be opened is reported in the window; the file is left as it is.
    StoreContext context;
    context.openDefault();

    QQmlApplicationEngine engine;
    engine.setInitialProperties({
        {QStringLiteral("context"), QVariant::fromValue(&context)},
        {QStringLiteral("localModelDirectory"), modelDirectory},
    });
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreationFailed, &app, [] { QCoreApplication::exit(1); },
        Qt::QueuedConnection);
    engine.load(QUrl(mainWindowUrl()));
    return app.exec();
}
