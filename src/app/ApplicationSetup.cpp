#include "app/ApplicationSetup.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>

void setUpApplication()
{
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
