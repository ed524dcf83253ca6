#pragma once

#include <QString>

// What every process that shows Ondrel's window sets up first: the QSettings organisation and
// application names, the desktop file name and icon, the Quick Controls style that follows
// the system palette, and a message handler that leaves out Qt's notes on fallback fonts
// without OpenType tables ("OpenType support missing for ..."), which text in some scripts
// prints by the dozen and which say nothing the user can act on. Call after the
// QGuiApplication is created and before any QML is loaded.
void setUpApplication();

// The window's root QML file inside the Ondrel module.
QString mainWindowUrl();
