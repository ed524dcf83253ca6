#pragma once

#include <QString>

// What every process that shows Ondrel's window sets up first: the QSettings organisation and
// application names, the desktop file name and icon, and the Quick Controls style that follows
// the system palette. Call after the QGuiApplication is created and before any QML is loaded.
void setUpApplication();

// The window's root QML file inside the Ondrel module.
QString mainWindowUrl();
