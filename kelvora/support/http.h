#pragma once
// HTTPS GET over libcurl. One shared connection/TLS-session cache per process, certificates and
// host names verified against the system store (CURL_CA_BUNDLE / SSL_CERT_FILE are honoured).

#include <cstddef>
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
// waiting for or reading the response. When the status line had arrived, status() and headers()
// tell what it said (status() is 0 otherwise).
class TransferError : public std::runtime_error {
public:
    explicit TransferError(const std::string& what, long status = 0, Headers headers = {})
        : std::runtime_error(what), status_(status), headers_(std::move(headers)) {}
    long status() const { return status_; }
    const Headers& headers() const { return headers_; }

private:
    long status_ = 0;
    Headers headers_;
};

// The answer was longer than the request allows (Request::max_body_bytes). Delivered, so a
// TransferError; status() and headers() tell what the status line said.
class BodyTooLargeError : public TransferError {
public:
    using TransferError::TransferError;
};

inline constexpr double DEFAULT_DEADLINE_SECONDS = 60.0;
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = std::size_t{32} << 20;  // 32 MiB

struct Request {
    std::string url;
    Headers headers;
    double timeout_seconds = 15.0;  // connect and each read
    // The whole exchange, redirects included, ends by then however the server paces its bytes.
    // Passing it before the request was sent is a NetworkError, after that a TransferError.
    double deadline_seconds = DEFAULT_DEADLINE_SECONDS;
    // Longest answer body accepted; a longer one ends the exchange with BodyTooLargeError.
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
    // Follow redirects whose target has the same scheme, host and port (never another host).
    bool follow_same_host_redirects = false;
};

struct Response {
    long status = 0;
    std::string reason;  // the status line's reason phrase ("Not Found"), may be empty
    Headers headers;     // names as sent
    std::string body;
    // Case-insensitive header lookup.
    std::optional<std::string> header(std::string_view name) const;
};

// Performs a GET. Never throws for an HTTP error status; throws NetworkError or TransferError
// (BodyTooLargeError among them).
// Only the given headers are sent (besides Host): libcurl's default "Accept" is suppressed.
Response get(const Request& request);

// Case-insensitive lookup in a header list; the first match.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// HTML form encoding of one text (UTF-8 bytes): ASCII letters, digits and "_.-~" unchanged, space
// as "+", every other byte as "%XX" with upper-case hexadecimal digits.
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2" in the given order, each name and value form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params);

// A service root from the environment variable `variable`, or `fallback` when unset or empty.
// Only https roots are taken, or http on a loopback host (127.0.0.1, ::1, localhost).
std::string service_root(const char* variable, std::string_view fallback);

}  // namespace kelvora::http
