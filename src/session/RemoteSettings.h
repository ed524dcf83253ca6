#pragma once

#include <QString>

// What the settings file keeps of the server the user chose: its address and model, whether
// it is in use, whether its key is in the secret store, and whether the notice about what is
// sent to a server has been shown. Never the key itself.
class RemoteSettings {
public:
    // Keys in QSettings (stored on disk: do not change or reuse).
    static const QString addressKey;
    static const QString modelKey;
    static const QString inUseKey;
    static const QString keyKeptKey;
    static const QString noticeShownKey;

    QString address;
    QString model;
    bool inUse = false;
    // The key was put in the desktop's secret store (under the API address).
    bool keyKept = false;

    static RemoteSettings load();
    void save() const;

    static bool noticeShown();
    static void recordNoticeShown();
};
