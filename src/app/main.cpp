// MarlixApp: Ondrel's entry point. Opens the conversation store and shows the one window.

#include "app/ApplicationSetup.h"
#include "store/ModelContext.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(OndrelPlugin)

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    setUpApplication();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Ondrel: private AI chat on your own computer."));
    parser.addHelpOption();
    const QCommandLineOption modelOption(
        QStringLiteral("model"),
        QStringLiteral("Load the model folder DIR as it is: offline, with no consent screen and no download. "
                       "The environment variable ONDREL_MODEL_DIR does the same."),
        QStringLiteral("DIR"));
    parser.addOption(modelOption);
    parser.process(app);

    QString modelDirectory = parser.value(modelOption);
    if (modelDirectory.isEmpty())
        modelDirectory = qEnvironmentVariable("ONDREL_MODEL_DIR");

    // A store that cannot be opened is reported in the window; the file is left as it is.
    ModelContext context;
    context.openDefault();

    QQmlApplicationEngine engine;
    engine.setInitialProperties({
        {QStringLiteral("context"), QVariant::fromValue(&context)},
        {QStringLiteral("localModelDirectory"), modelDirectory},
    });
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(mainWindowUrl()));
    return app.exec();
}
