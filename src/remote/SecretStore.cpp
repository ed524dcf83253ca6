/*
 * Stores, finds and removes API keys through libsecret's blocking calls, with the server's address
 * as the one attribute that identifies a key. The methods share no state beyond the schema, and
 * each frees the GError it may be given, mostly through takeError().
 */
#include "remote/SecretStore.h"

#include <libsecret/secret.h>

namespace remote {

namespace {

const SecretSchema* schema()
{
    // Static because libsecret is handed a pointer to it; it is built once, on first use.
    static const SecretSchema keys = [] {
        SecretSchema made{};
        made.name = "org.ondrel.Ondrel.ServerKey";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;  // the attribute list ends at the first empty one
    }();
    return &keys;
}

// Takes ownership of the error and frees it, so the pointer must not be used afterwards. Callers
// that don't need the text still call it for the freeing.
std::string takeError(GError* error)
{
    std::string text = error && error->message ? error->message : "the secret store did not answer";
    if (error)
        g_error_free(error);
    return text;
}

}  // namespace

bool SecretStore::available()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        takeError(error);
        return false;
    }
    // The proxy exists whenever there is a bus; a session only opens when a service answers.
    const bool opened = secret_service_ensure_session_sync(service, nullptr, &error);
    if (!opened)
        takeError(error);
    g_object_unref(service);
    return opened;
}

bool SecretStore::store(const std::string& server, const std::string& key, std::string* errorText)
{
    GError* error = nullptr;
    const std::string label = "Ondrel: API key of " + server;
    // The attribute name and value pairs end with a null pointer. Storing under the same server
    // again replaces the earlier key.
    const gboolean kept = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(),
                                                     nullptr, &error, "server", server.c_str(), nullptr);
    if (!kept) {
        const std::string why = takeError(error);
        if (errorText)
            *errorText = why;
        return false;
    }
    return true;
}

std::optional<std::string> SecretStore::lookup(const std::string& server)
{
    GError* error = nullptr;
    gchar* key = secret_password_lookup_sync(schema(), nullptr, &error, "server", server.c_str(), nullptr);
    if (!key) {
        // A null key without an error means that none is kept; both cases look the same to the
        // caller.
        if (error)
            takeError(error);
        return std::nullopt;
    }
    // Copied first, because the next call wipes and frees libsecret's buffer.
    std::string found = key;
    secret_password_free(key);
    return found;
}

void SecretStore::remove(const std::string& server)
{
    GError* error = nullptr;
    if (!secret_password_clear_sync(schema(), nullptr, &error, "server", server.c_str(), nullptr) && error)
        takeError(error);
}

}  // namespace remote
