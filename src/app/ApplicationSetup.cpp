#include "app/ApplicationSetup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>

namespace {

QtMessageHandler nextHandler = nullptr;

void leaveOutFontNotes(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt's font engine prints these uncategorised, with two leading spaces.
    if (type == QtWarningMsg && message.trimmed().startsWith(QLatin1String("OpenType support missing for")))
        return;
    if (nextHandler)
        nextHandler(type, context, message);
    else
        qt_message_output(type, context, message);
}

}  // namespace

void setUpApplication()
{
    static bool handlerInstalled = false;
    if (!handlerInstalled) {
        nextHandler = qInstallMessageHandler(leaveOutFontNotes);
        handlerInstalled = true;
    }
    QGuiApplication::setOrganizationName(QStringLiteral("Ondrel"));
    QGuiApplication::setApplicationName(QStringLiteral("Ondrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("ondrel"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/qt-project.org/imports/Ondrel/icons/ondrel.svg")));
    // Fusion draws with the system palette, so the window follows a light or dark desktop.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

QString mainWindowUrl()
{
    return QStringLiteral("qrc:/qt-project.org/imports/Ondrel/qml/Main.qml");
}
