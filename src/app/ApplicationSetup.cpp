#include "app/ApplicationSetup.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>

namespace {

QtMessageHandler nextHandler = nullptr;

// Debian's fonts-noto-color-emoji, which the package recommends.
const QString colourEmojiFamily = QStringLiteral("Noto Color Emoji");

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
    // Emoji the text font lacks come from the colour emoji font the package recommends when it is
    // installed, before any other font fontconfig would offer (some draw them in black and white).
    const QString textFamily = QGuiApplication::font().family();
    if (!QFont::substitutes(textFamily).contains(colourEmojiFamily))
        QFont::insertSubstitution(textFamily, colourEmojiFamily);
}

QString mainWindowUrl()
{
    return QStringLiteral("qrc:/qt-project.org/imports/Ondrel/qml/Main.qml");
}
