#include "kelvora/support/credential_store.h"

#include "kelvora/support/log.h"

#include <libsecret/secret.h>

#include <cstdlib>

namespace kelvora::credentials {

namespace {

const SecretSchema* schema() {
    static const SecretSchema generic = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &generic;
}

// Without a session bus libsecret would try to auto-launch one (and may hang or spawn daemons);
// no address means no store.
bool session_available() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address && *address;
}

void log_failure(const char* what, GError* error) {
    if (!error) return;
    // The message names the failure only; it never carries the secret.
    log().debug("Credential store {} failed: {}", what, error->message ? error->message : "unknown error");
    g_error_free(error);
}

}  // namespace

std::optional<std::string> read(std::string_view service, std::string_view user) {
    if (!session_available()) return std::nullopt;
    std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "username",
                                                u.c_str(), nullptr);
    if (error) {
        log_failure("read", error);
        if (secret) secret_password_free(secret);
        return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

bool write(std::string_view service, std::string_view user, std::string_view secret) {
    if (!session_available()) return false;
    std::string s(service), u(user), value(secret);
    std::string label = s + " " + u;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                             &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) {
        log_failure("write", error);
        return false;
    }
    return ok;
}

bool erase(std::string_view service, std::string_view user) {
    if (!session_available()) return false;
    std::string s(service), u(user);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) {
        log_failure("erase", error);
        return false;
    }
    return true;
}

}  // namespace kelvora::credentials
