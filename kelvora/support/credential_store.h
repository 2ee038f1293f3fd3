#pragma once
// The operating system's credential store, by service name and user name. On Linux this is the
// Secret Service (libsecret) of the user's D-Bus session; entries use the generic schema with the
// attributes "service" and "username".

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::credentials {

// The stored secret; nullopt when there is none or the store cannot be reached (no session bus,
// no Secret Service, a locked or failing store). Never throws.
std::optional<std::string> read(std::string_view service, std::string_view user);
// Stores (replaces) the secret; false when the store failed. Never throws.
bool write(std::string_view service, std::string_view user, std::string_view secret);
// Removes the entry; false when the store failed. Never throws.
bool erase(std::string_view service, std::string_view user);

}  // namespace kelvora::credentials
