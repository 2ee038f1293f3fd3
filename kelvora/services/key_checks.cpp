#include "kelvora/services/key_checks.h"

#include "kelvora/services/opensubtitles.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/http.h"
#include "kelvora/support/log.h"

namespace kelvora {

std::string tmdb_failure_text(std::string_view message) {
    constexpr std::string_view network = "Network error: ";
    if (message.substr(0, network.size()) == network)
        return "TMDb could not be reached: " + std::string(message.substr(network.size()));
    return "TMDb request failed: " + std::string(message);
}

TmdbKeyCheck check_tmdb_key() {
    TmdbFailureTally tally;
    TmdbKeyCheck check;
    check.valid = validate_tmdb_api_key();
    // A refused key is the one answer about the key; every other failure is told as it is.
    if (!check.valid && tally.count() > 0 && tally.first_message() != "Invalid TMDb API key")
        check.failure = output_text(tmdb_failure_text(tally.first_message()));
    return check;
}

OsKeyCheck check_opensubtitles_key(std::string_view key, double timeout_seconds) {
    http::Request request;
    request.url = opensubtitles_api_root() + "/infos/formats";
    request.headers = {{"Api-Key", std::string(key)},
                       {"User-Agent", std::string("Kelvora/") + KELVORA_VERSION},
                       {"Accept", "application/json"}};
    request.timeout_seconds = timeout_seconds;
    long status = 0;
    try {
        status = http::get(request).status;
    } catch (const http::TransferError& e) {
        // The body is never needed: a status line that arrived before the answer broke off counts.
        status = e.status();
    } catch (...) {
        return OsKeyCheck::failed;
    }
    if (status == 200) return OsKeyCheck::valid;
    if (status == 401) return OsKeyCheck::invalid;
    return OsKeyCheck::failed;
}

}  // namespace kelvora
