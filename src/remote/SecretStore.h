#pragma once

#include <optional>
#include <string>

namespace remote {

// API keys in the desktop's secret store: the freedesktop Secret Service (GNOME Keyring,
// KWallet, KeePassXC...) over the session's D-Bus, through libsecret. Each key is kept under
// the server's API address. Calls block until the service answers (it may ask the user to
// unlock the keyring); call them off the GUI thread where that matters.
//
// Without a session bus or a service there is no store: available() is false, store() fails and
// nothing is written anywhere else; the caller then keeps the key for the session only.
class SecretStore {
public:
    // Whether a Secret Service answers on the session bus now.
    static bool available();
    // Keeps `key` for `server`, replacing the one kept; false (and `error` says why) when it
    // could not be kept.
    static bool store(const std::string& server, const std::string& key, std::string* error = nullptr);
    // The key kept for `server`; absent when none is kept or there is no store.
    static std::optional<std::string> lookup(const std::string& server);
    // Removes the key kept for `server`, if any.
    static void remove(const std::string& server);
};

}  // namespace remote
