/*
 * Runs HTTP GET requests through libcurl, which is loaded from a shared library on the first
 * request, and provides form-encoding and service-address helpers. get() fixes one deadline for
 * the whole request and calls perform() once per hop, following a 3xx answer only when its
 * Location has the same scheme, host and port, for at most 10 hops. perform() reuses this thread's
 * easy and multi handles, which are attached to one process-wide share, and fills an Exchange
 * through the body and header callbacks. It drives the multi loop itself to enforce an idle read
 * time-out and the deadline, then turns the outcome into a Response or an exception. The library
 * must be loaded (curl()) and globally initialised (share()) before any handle is made.
 */
#include "kelvora/support/http.h"

#include "kelvora/support/log.h"
#include "kelvora/support/shared_library.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kelvora::http {

namespace {

using steady = std::chrono::steady_clock;

// libcurl, loaded on the first request: a command that makes none does not pay for mapping it and
// the TLS, LDAP, Kerberos and SSH libraries it depends on.
struct Curl {
    // Each pointer has the exact type of its libcurl declaration, so calls are checked against the
    // header's signatures; curl() pairs each member with its symbol name.
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_share_init) share_init = nullptr;
    decltype(&curl_share_setopt) share_setopt = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_multi_strerror) multi_strerror = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_free) free = nullptr;
};

// The library's interface, or a NetworkError naming why it could not be loaded.
const Curl& curl() {
    // The function-local static is bound once, on the first call, under C++'s thread-safe
    // initialisation, so every call after that checks the same LoadedApi.
    static const LoadedApi<Curl>& library =
        load_api<Curl>("libcurl.so.4", {
                                           {&Curl::global_init, "curl_global_init"},
                                           {&Curl::share_init, "curl_share_init"},
                                           {&Curl::share_setopt, "curl_share_setopt"},
                                           {&Curl::multi_init, "curl_multi_init"},
                                           {&Curl::multi_cleanup, "curl_multi_cleanup"},
                                           {&Curl::multi_add_handle, "curl_multi_add_handle"},
                                           {&Curl::multi_remove_handle, "curl_multi_remove_handle"},
                                           {&Curl::multi_perform, "curl_multi_perform"},
                                           {&Curl::multi_poll, "curl_multi_poll"},
                                           {&Curl::multi_info_read, "curl_multi_info_read"},
                                           {&Curl::multi_strerror, "curl_multi_strerror"},
                                           {&Curl::easy_init, "curl_easy_init"},
                                           {&Curl::easy_cleanup, "curl_easy_cleanup"},
                                           {&Curl::easy_reset, "curl_easy_reset"},
                                           {&Curl::easy_setopt, "curl_easy_setopt"},
                                           {&Curl::easy_getinfo, "curl_easy_getinfo"},
                                           {&Curl::easy_strerror, "curl_easy_strerror"},
                                           {&Curl::slist_append, "curl_slist_append"},
                                           {&Curl::slist_free_all, "curl_slist_free_all"},
                                           {&Curl::url, "curl_url"},
                                           {&Curl::url_set, "curl_url_set"},
                                           {&Curl::url_get, "curl_url_get"},
                                           {&Curl::url_cleanup, "curl_url_cleanup"},
                                           {&Curl::free, "curl_free"},
                                       });
    if (!library.api()) throw NetworkError("libcurl could not be loaded: " + library.error());
    return *library.api();
}

// Lowercases ASCII letters only, independent of the locale; every other byte, including UTF-8
// bytes, passes through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The four-iterator std::equal returns false when the lengths differ, so "Accept" does not match
// "Accepts".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// Strips spaces and tabs at both ends, and CR and LF at the end, since header lines arrive with
// their "\r\n"; " text/html\r\n" becomes "text/html".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// --- One process-wide share: connections, TLS sessions and DNS answers are reused by every
// request of every thread. It lives until the process ends (never cleaned up, so no thread-exit
// order can outlive it).

struct Share {
    // Each curl_lock_data kind has its own mutex, indexed by the enum value, so the connection
    // pool, TLS sessions and DNS cache are locked independently.
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// libcurl calls this before it touches shared data of kind `data`. The access mode is ignored, so
// readers also take the mutex exclusively. `user` is the Share set through CURLSHOPT_USERDATA.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

Share& share() {
    // If curl() throws, the static is not initialised and the next call tries again. global_init
    // runs before share_init and before any easy or multi handle exists.
    static Share* instance = [] {
        const Curl& c = curl();
        c.global_init(CURL_GLOBAL_DEFAULT);
        auto* s = new Share;
        s->handle = c.share_init();
        c.share_setopt(s->handle, CURLSHOPT_LOCKFUNC, share_lock);
        c.share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
        // The lock callbacks receive this pointer as `user`, so it must be the Share that owns the
        // mutexes.
        c.share_setopt(s->handle, CURLSHOPT_USERDATA, s);
        c.share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        c.share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        c.share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        return s;
    }();
    return *instance;
}

// Per thread: one easy handle and the multi handle that drives it. Keeping them alive keeps the
// parsed certificate store (libcurl caches it per multi handle) between requests.
struct ThreadHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // Calls share() first, so global_init has run before the first multi_init or easy_init. A null
    // handle from either init is caught later by perform's check.
    ThreadHandles() {
        share();
        multi = curl().multi_init();
        easy = curl().easy_init();
    }
    // Handles exist only once the library is loaded.
    ~ThreadHandles() {
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
    }
    ThreadHandles(const ThreadHandles&) = delete;
    ThreadHandles& operator=(const ThreadHandles&) = delete;
};

ThreadHandles& thread_handles() {
    // Created on the first request of each thread and destroyed when that thread exits; if the
    // constructor throws, the next call tries to construct it again.
    thread_local ThreadHandles handles;
    return handles;
}

// Header lines of one answer may add up to this much; an answer that sends more is refused.
constexpr std::size_t MAX_HEADER_BYTES = std::size_t{256} << 10;

// Shared between perform and both callbacks through the WRITEDATA/HEADERDATA pointer. It lives on
// perform's stack, so the easy handle must leave the multi handle before perform returns. The loop
// reads last_activity for its idle time-out.
struct Exchange {
    Response response;
    steady::time_point last_activity = steady::now();
    std::size_t received = 0;
    std::size_t max_body = 0;  // 0: no cap
    std::size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
};

// The test `n > max_body - received` cannot overflow, and the subtraction cannot wrap because
// received never exceeds max_body. With a cap of 100, 90 received and a 20-byte chunk, 20 > 10, so
// the chunk is refused and nothing is appended.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (exchange->max_body > 0 && n > exchange->max_body - exchange->received) {
        exchange->body_too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    exchange->response.body.append(data, n);
    exchange->received += n;
    exchange->last_activity = steady::now();
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // Bytes are counted before a line is parsed, and the count is not reset by a new status line,
    // so the 256 KiB cap covers every header line of the exchange, interim answers included.
    exchange->header_bytes += size * count;
    if (exchange->header_bytes > MAX_HEADER_BYTES) {
        exchange->headers_too_large = true;
        return 0;
    }
    exchange->last_activity = steady::now();
    std::string_view line(data, size * count);
    line = trim(line);
    // For "HTTP/1.1 404 Not Found" the reason is the text after the second space, "Not Found";
    // "HTTP/2 200" has no second space and leaves the reason empty.
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue or an interim answer): start afresh.
        exchange->response.headers.clear();
        exchange->response.reason.clear();
        auto first = line.find(' ');
        if (first != std::string_view::npos) {
            auto second = line.find(' ', first + 1);
            if (second != std::string_view::npos)
                exchange->response.reason = std::string(trim(line.substr(second + 1)));
        }
        return size * count;
    }
    // Lines without a colon, such as the blank line that ends the headers, and lines that start
    // with a colon are skipped. "Content-Type:  text/html" becomes ("Content-Type", "text/html"),
    // and repeated names are all kept in order.
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    return size * count;
}

// Failures that happen before the request reached the server.
bool fails_before_delivery(CURLcode code) {
    // perform uses this, fails_after_delivery and whether request bytes were sent to pick
    // NetworkError or TransferError; a code in neither list is decided by `sent`.
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SEND_ERROR:
        case CURLE_INTERFACE_FAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

// Failures while the answer was awaited or read.
bool fails_after_delivery(CURLcode code) {
    switch (code) {
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WRITE_ERROR:
            return true;
        default:
            return false;
    }
}

// CURL_CA_BUNDLE wins over SSL_CERT_FILE, and an empty value counts as unset; without either,
// libcurl keeps its built-in CA setting.
std::optional<std::string> ca_bundle_from_environment() {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::string(value);
    }
    return std::nullopt;
}

// Frees the list when perform returns. The list must outlive the transfer because
// CURLOPT_HTTPHEADER stores the pointer, not a copy.
struct HeaderList {
    const Curl& c;
    curl_slist* list = nullptr;
    ~HeaderList() { c.slist_free_all(list); }
    void add(const std::string& line) { list = c.slist_append(list, line.c_str()); }
};

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
    const Curl& c = curl();
    CURLU* handle = c.url();
    std::optional<Origin> out;
    if (c.url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (c.url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            c.url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            c.url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            Origin o{scheme, host, port};
            for (auto& ch : o.scheme) ch = lower_ascii(ch);
            for (auto& ch : o.host) ch = lower_ascii(ch);
            out = o;
        }
        c.free(scheme);
        c.free(host);
        c.free(port);
    }
    c.url_cleanup(handle);
    return out;
}

// Rounds to the nearest millisecond with a floor of 1: 2.5 s gives 2500, while 0.0004 s, 0 or a
// negative value give 1, so the time-out is never 0.
long millis(double seconds) { return std::max(1L, static_cast<long>(seconds * 1000.0 + 0.5)); }

struct Outcome {
    Response response;
    std::string redirect_target;  // the absolute "Location" of a 3xx answer, else empty
};

// "%g" keeps the text short: 30 prints "30" and 2.5 prints "2.5".
std::string seconds_text(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// One exchange with one URL (no redirect handling), ended at `deadline` at the latest.
Outcome perform(const std::string& url, const Request& request, steady::time_point deadline) {
    const Curl& c = curl();
    auto& handles = thread_handles();
    if (!handles.easy || !handles.multi) throw NetworkError("libcurl could not be initialised");
    CURL* easy = handles.easy;
    // Clears every option left by this thread's previous request, such as CAINFO or
    // MAXFILESIZE_LARGE, while the handle stays attached to its connections and caches.
    c.easy_reset(easy);

    Exchange exchange;
    exchange.max_body = request.max_body_bytes;
    // Zero-filled, so a non-zero first byte later shows that libcurl wrote a message; the handle
    // is detached from it again before this array goes out of scope.
    std::array<char, CURL_ERROR_SIZE> error_text{};
    HeaderList headers{c};
    bool has_accept = false;
    for (auto& [name, value] : request.headers) {
        headers.add(name + ": " + value);
        if (iequals(name, "Accept")) has_accept = true;
    }
    // A header with an empty value tells libcurl to drop its default one. A caller's Accept header
    // in any letter case suppresses this.
    if (!has_accept) headers.add("Accept:");  // no implicit "Accept: */*"

    // One value bounds both connecting and the idle gap between received bytes.
    const long timeout_ms = millis(request.timeout_seconds);
    c.easy_setopt(easy, CURLOPT_SHARE, share().handle);
    c.easy_setopt(easy, CURLOPT_URL, url.c_str());
    c.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // A URL with any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which
    // fails_before_delivery turns into a NetworkError.
    c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    // Stops libcurl from using signals (for DNS time-outs, say), which matters when several
    // threads make requests.
    c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // libcurl does not follow redirects here; get() does, after checking the origin.
    c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    c.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto bundle = ca_bundle_from_environment()) c.easy_setopt(easy, CURLOPT_CAINFO, bundle->c_str());
    c.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text.data());
    c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    // An announced length over the cap is refused before any of the body is read.
    if (request.max_body_bytes > 0)
        c.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));

    // The multi loop gives a read time-out that restarts with every byte received, with
    // millisecond precision, and the overall deadline that no trickle of bytes can push back;
    // connecting is bounded by CURLOPT_CONNECTTIMEOUT.
    CURLM* multi = handles.multi;
    // `running` falls to 0 once the transfer ends, successful or not.
    c.multi_add_handle(multi, easy);
    const auto started = steady::now();
    bool sent = false;
    bool read_timed_out = false;
    bool deadline_passed = false;
    CURLMcode multi_code = CURLM_OK;
    for (;;) {
        int running = 0;
        multi_code = c.multi_perform(multi, &running);
        if (multi_code != CURLM_OK || running == 0) break;
        auto now = steady::now();
        // The idle clock starts only once libcurl reports request bytes sent; before that only the
        // connect time-out and the deadline apply.
        if (!sent) {
            long request_size = 0;
            if (c.easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size) == CURLE_OK && request_size > 0) {
                sent = true;
                exchange.last_activity = now;
            }
        }
        // The deadline is tested before the idle time-out, so when both are due the deadline error
        // is reported.
        if (now >= deadline) {
            deadline_passed = true;
            break;
        }
        // Each poll waits at most 1 s. Once the request is sent, the wait shrinks to the idle time
        // left: with a 5000 ms time-out and 4200 ms idle it is 800 ms. It is then cut to the time
        // left before the deadline, rounded up so the loop does not wake just short of it, and
        // raised to at least 1 ms so it never spins.
        long wait_ms = 1000;
        if (sent) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - exchange.last_activity).count();
            if (idle >= timeout_ms) {
                read_timed_out = true;
                break;
            }
            wait_ms = std::min<long>(wait_ms, timeout_ms - idle);
        }
        const auto to_deadline = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait_ms = std::clamp<long>(std::min<long>(wait_ms, static_cast<long>(to_deadline)), 1, 1000);
        multi_code = c.multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        if (multi_code != CURLM_OK) break;
    }

    CURLcode result = CURLE_OK;
    // Only a loop that ended normally has a DONE message; after a time-out or a multi error the
    // transfer is unfinished and `result` stays CURLE_OK.
    if (!read_timed_out && !deadline_passed && multi_code == CURLM_OK) {
        int left = 0;
        while (CURLMsg* message = c.multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    // The status stays 0 when no answer line arrived.
    long status = 0;
    c.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long request_size = 0;
    c.easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
    // Catches a request that was sent during the last multi_perform, after the loop's own check.
    sent = sent || request_size > 0;
    exchange.response.status = status;
    std::string location;
    // With following off, libcurl still reports the absolute URL a 3xx answer points to; it is
    // copied before the handle is reused.
    if (char* redirect = nullptr; c.easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
        location = redirect;
    // Must happen before return, because the callbacks hold a pointer to `exchange` on this stack;
    // the error buffer pointer is cleared for the same reason.
    c.multi_remove_handle(multi, easy);
    c.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    // The checks run in a fixed order. The size checks come before `result` because a callback
    // that returns 0 ends the transfer with CURLE_WRITE_ERROR, which must be reported as the cap
    // it really is.
    if (multi_code != CURLM_OK) throw NetworkError(c.multi_strerror(multi_code));
    if (deadline_passed) {
        const std::string what = "Request deadline of " + seconds_text(request.deadline_seconds) + " s passed";
        if (!sent) throw NetworkError(what + " before the request was sent");
        throw TransferError(what + " with " + std::to_string(exchange.received) + " bytes received", status,
                            exchange.response.headers);
    }
    if (exchange.body_too_large || result == CURLE_FILESIZE_EXCEEDED)
        throw BodyTooLargeError("Answer larger than " + std::to_string(request.max_body_bytes) + " bytes", status,
                                exchange.response.headers);
    if (exchange.headers_too_large)
        throw TransferError("Answer headers larger than " + std::to_string(MAX_HEADER_BYTES) + " bytes", status,
                            exchange.response.headers);
    if (read_timed_out) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - started).count();
        throw TransferError("Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
                                std::to_string(exchange.received) + " bytes received",
                            status, exchange.response.headers);
    }
    if (result != CURLE_OK) {
        std::string reason = error_text[0] ? std::string(error_text.data()) : std::string(c.easy_strerror(result));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        // A code in neither list is decided by `sent`: a connect time-out
        // (CURLE_OPERATION_TIMEDOUT) before any request byte left gives a NetworkError, but after
        // sending it gives a TransferError carrying the status and headers.
        bool delivered = fails_after_delivery(result) || (!fails_before_delivery(result) && sent);
        if (delivered) throw TransferError(reason, status, exchange.response.headers);
        throw NetworkError(reason);
    }
    return Outcome{std::move(exchange.response), std::move(location)};
}

}  // namespace

// Matches names case-insensitively and returns the first match only, so for a repeated header the
// later values are not seen; null when the header is absent.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

Response get(const Request& request) {
    std::string url = request.url;
    // No deadline when none is asked for (0) or when it lies beyond any real wait (a year).
    auto deadline = steady::time_point::max();
    // Computed once and passed to every hop, so following redirects cannot extend it. The one-year
    // cap keeps now() plus the duration from overflowing the clock, and 0 or a negative value
    // means no deadline.
    if (request.deadline_seconds > 0 && request.deadline_seconds < 365.0 * 24 * 3600)
        deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                       std::chrono::duration<double>(request.deadline_seconds));
    // Hops are counted from 0, so at most 11 requests are made; the 11th answer is returned as it
    // is, even if it is a redirect.
    for (int redirects = 0;; ++redirects) {
        Outcome outcome = perform(url, request, deadline);
        const long status = outcome.response.status;
        if (!request.follow_same_host_redirects || outcome.redirect_target.empty() || status < 300 || status >= 400 ||
            redirects >= 10)
            return std::move(outcome.response);
        // A redirect to another scheme, host or port (https to http, say), or one whose URL does
        // not parse, is not followed: the caller gets the 3xx response itself.
        auto from = origin_of(url);
        auto to = origin_of(outcome.redirect_target);
        if (!from || !to || !(*from == *to)) return std::move(outcome.response);
        url = outcome.redirect_target;
    }
}

// Keeps letters, digits and "_.-~", turns a space into '+' and encodes every other byte as %XX in
// uppercase hex: "a b&c" becomes "a+b%26c", and the UTF-8 bytes 0xC3 0xA9 become "%C3%A9".
std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '.' || c == '-' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // `c` is an unsigned char, so both c >> 4 and c & 0x0F lie in 0..15.
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// Joins encoded pairs as name=value separated by '&' with no leading '?'; an empty list gives an
// empty string.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

namespace {

bool is_loopback_host(std::string host) {
    for (auto& c : host) c = lower_ascii(c);
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// "https://..." or "http://<loopback>[:port]/...".
bool acceptable_root(std::string_view root) {
    auto starts = [&](std::string_view prefix) {
        return root.size() > prefix.size() && iequals(root.substr(0, prefix.size()), prefix);
    };
    if (starts("https://")) return true;
    if (!starts("http://")) return false;
    std::string_view rest = root.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view host = authority;
    if (host.starts_with("[")) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return is_loopback_host(std::string(host));
}

}  // namespace

// An unset or empty variable returns the fallback silently. A rejected value logs a warning naming
// the variable and also returns the fallback, which itself is not checked.
std::string service_root(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::string(fallback);
    if (!acceptable_root(value)) {
        kelvora::log().warn("Ignoring {}: only https addresses, or http on a loopback host, are allowed", variable);
        return std::string(fallback);
    }
    return value;
}

}  // namespace kelvora::http
