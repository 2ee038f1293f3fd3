#pragma once
// HTTPS GET over libcurl. One shared connection/TLS-session cache per process, certificates and
// host names verified against the system store (CURL_CA_BUNDLE / SSL_CERT_FILE are honoured).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request was not delivered: name resolution, connection, TLS handshake or sending failed or
// timed out. what() is the transport's own description.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request was delivered but the answer was lost: a time-out or dropped connection while
// waiting for or reading the response.
class TransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Request {
    std::string url;
    Headers headers;
    double timeout_seconds = 15.0;  // connect and each read
    // Follow redirects whose target has the same scheme, host and port (never another host).
    bool follow_same_host_redirects = false;
};

struct Response {
    long status = 0;
    Headers headers;  // names as sent
    std::string body;
    // Case-insensitive header lookup.
    std::optional<std::string> header(std::string_view name) const;
};

// Performs a GET. Never throws for an HTTP error status; throws NetworkError or TransferError.
Response get(const Request& request);

// HTML form encoding of one text (UTF-8 bytes): ASCII letters, digits and "_.-~" unchanged, space
// as "+", every other byte as "%XX" with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2" in the given order, each name and value form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params);

// A service root from the environment variable `variable`, or `fallback` when unset or empty.
// Only https roots are taken, or http on a loopback host (127.0.0.1, ::1, localhost).
std::string service_root(const char* variable, std::string_view fallback);

}  // namespace kelvora::http
