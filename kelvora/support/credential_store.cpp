#include "kelvora/support/credential_store.h"

#include "kelvora/support/log.h"
#include "kelvora/support/shared_library.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace kelvora::credentials {

namespace {

const SecretSchema* schema() {
    static const SecretSchema generic = {"org.freedesktop.Secret.Generic",
                                         SECRET_SCHEMA_NONE,
                                         {
                                             {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         },
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    return &generic;
}

// libsecret, loaded on first use: only the commands that read or keep a key pay for mapping it and
// the GLib, GIO and libgcrypt libraries it depends on.
struct Secret {
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free = nullptr;
    decltype(&g_error_free) error_free = nullptr;
};

// Null when the library cannot be loaded: then there is no store, as without a session bus.
const Secret* secret_library() {
    // g_error_free comes from GLib, a dependency the handle's look-up covers.
    static const LoadedApi<Secret>& library =
        load_api<Secret>("libsecret-1.so.0", {
                                                 {&Secret::lookup, "secret_password_lookup_sync"},
                                                 {&Secret::store, "secret_password_store_sync"},
                                                 {&Secret::clear, "secret_password_clear_sync"},
                                                 {&Secret::free, "secret_password_free"},
                                                 {&Secret::error_free, "g_error_free"},
                                             });
    static const bool said = [] {
        if (!library.api()) log().debug("Credential store unavailable: {}", library.error());
        return true;
    }();
    (void)said;
    return library.api();
}

// Without a session bus libsecret would try to auto-launch one (and may hang or spawn daemons);
// no address means no store.
bool session_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

void log_failure(const Secret& lib, const char* what, GError* error) {
    if (!error) return;
    // The message names the failure only; it never carries the secret.
    log().debug("Credential store {} failed: {}", what, error->message ? error->message : "unknown error");
    lib.error_free(error);
}

}  // namespace

std::optional<std::string> read(std::string_view service, std::string_view user) {
    if (!session_available()) return std::nullopt;
    const Secret* lib = secret_library();
    if (!lib) return std::nullopt;
    std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = lib->lookup(schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) {
        log_failure(*lib, "read", error);
        if (secret) lib->free(secret);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    lib->free(secret);
    return out;
}

bool write(std::string_view service, std::string_view user, std::string_view secret) {
    if (!session_available()) return false;
    const Secret* lib = secret_library();
    if (!lib) return false;
    std::string s(service), u(user), value(secret);
    std::string label = s + " " + u;
    GError* error = nullptr;
    gboolean ok = lib->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                             "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) {
        log_failure(*lib, "write", error);
        return false;
    }
    return ok;
}

bool erase(std::string_view service, std::string_view user) {
    if (!session_available()) return false;
    const Secret* lib = secret_library();
    if (!lib) return false;
    std::string s(service), u(user);
    GError* error = nullptr;
    lib->clear(schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) {
        log_failure(*lib, "erase", error);
        return false;
    }
    return true;
}

}  // namespace kelvora::credentials
