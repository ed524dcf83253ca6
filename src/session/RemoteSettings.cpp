/*
 * Keeps the chosen server's settings in QSettings, where load and save carry the same four values
 * and the notice flag is read and written on its own.
 */
#include "session/RemoteSettings.h"

#include <QSettings>

const QString RemoteSettings::addressKey = QStringLiteral("Server_v1/address");
const QString RemoteSettings::modelKey = QStringLiteral("Server_v1/model");
const QString RemoteSettings::inUseKey = QStringLiteral("Server_v1/inUse");
const QString RemoteSettings::keyKeptKey = QStringLiteral("Server_v1/keyInSecretStore");
const QString RemoteSettings::noticeShownKey = QStringLiteral("Server_v1/privacyNoticeShown");

RemoteSettings RemoteSettings::load()
{
    const QSettings settings;
    RemoteSettings saved;
    saved.address = settings.value(addressKey).toString();
    saved.model = settings.value(modelKey).toString();
    // An address is required for a server to be in use: a stored true with an empty address loads
    // as false.
    saved.inUse = settings.value(inUseKey, false).toBool() && !saved.address.isEmpty();
    saved.keyKept = settings.value(keyKeptKey, false).toBool();
    return saved;
}

void RemoteSettings::save() const
{
    QSettings settings;
    settings.setValue(addressKey, address);
    settings.setValue(modelKey, model);
    settings.setValue(inUseKey, inUse);
    settings.setValue(keyKeptKey, keyKept);
    // Writes the values out now rather than at a later turn of the event loop, so that they
    // outlast a crash.
    settings.sync();
}

bool RemoteSettings::noticeShown()
{
    return QSettings().value(noticeShownKey, false).toBool();
}

void RemoteSettings::recordNoticeShown()
{
    QSettings settings;
    settings.setValue(noticeShownKey, true);
    settings.sync();
}
