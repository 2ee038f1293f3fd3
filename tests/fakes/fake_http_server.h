#pragma once
// An in-process HTTP(S) server on 127.0.0.1 for tests that talk to TMDb or OpenSubtitles over a
// real socket. It runs on its own thread from construction and stops in the destructor.
//
//   FakeHttpServer server;
//   server.on("/3/search/tv", Reply{200, read_fixture("tmdb/search_tv_breaking_bad.json")});
//   ScopedEnv root("KELVORA_TMDB_API_ROOT", server.root() + "/3");
//   ... server.requests(), server.count("/3/search/tv")
//
// Unknown paths answer 404 with TMDb's error body.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/scoped_env.h"

namespace kelvora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 200;
    std::string body;
    HeaderList headers;  // "Content-Type: application/json" is added unless given here
    // Send the headers (with the Content-Length of the whole body) and the first half of the
    // body, then hang until the server stops, or for `stall_ms` when that is set, and then drop
    // the connection with the body unfinished.
    bool stall = false;
    int stall_ms = 0;
    // Send the body (with its Content-Length) one byte at a time, waiting this long before each.
    int trickle_ms = 0;
    // Send `body` over and over in chunks, without a length, until the client goes away.
    bool endless = false;
};

struct LoggedRequest {
    std::string method;
    std::string path;   // without the query, as sent (not decoded)
    std::string query;  // the raw query string after "?", empty when none
    HeaderList headers;
    // Case-insensitive header lookup.
    std::optional<std::string> header(const std::string& name) const;
};

using Handler = std::function<Reply(const LoggedRequest&)>;

// A certificate and key in PEM files, for an HTTPS server.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

// Writes a self-signed certificate and its key into `folder` with the `openssl` command, valid for
// the given subjectAltName entries. nullopt when the command is missing or fails.
std::optional<TlsFiles> make_self_signed_certificate(
    const std::filesystem::path& folder, const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

class FakeHttpServer {
public:
    FakeHttpServer();                              // plain HTTP
    explicit FakeHttpServer(const TlsFiles& tls);  // HTTPS with the given certificate
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // "http://127.0.0.1:PORT" (or "https://...").
    std::string root() const;
    int port() const;

    // Replies for one exact path (query ignored). Several calls queue replies that are served in
    // order; the last one repeats.
    void on(const std::string& path, Reply reply);
    // Scripted answers for one exact path; replaces queued replies for it.
    void on(const std::string& path, Handler handler);
    // Scripted answers for every path that begins with `prefix` (the longest matching prefix
    // wins; exact paths registered with `on` go first).
    void on_prefix(const std::string& prefix, Handler handler);
    // Forgets every registered reply and handler.
    void reset_routes();

    std::vector<LoggedRequest> requests() const;
    std::size_t count(const std::string& path) const;
    void clear_log();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A server on 127.0.0.1 that answers every request with the same bytes, written to the socket as
// they are: for answers cpp-httplib cannot give, such as a status line with a reason phrase of the
// test's own ("HTTP/1.1 401 Bad key abc123\r\n..."). Each connection gets one answer and is closed.
class RawHttpServer {
public:
    explicit RawHttpServer(std::string answer);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string root() const;  // "http://127.0.0.1:PORT"
    // Requests answered so far (their request line and headers, as received).
    std::vector<std::string> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The content of a file under tests/fakes/fixtures/ ("tmdb/tv_1399.json"). Fails the running test
// (and returns "") when the file cannot be read.
std::string read_fixture(const std::string& relative);
std::filesystem::path fixture_path(const std::string& relative);

// A TCP port on 127.0.0.1 where nothing listens (bound once, then released).
int unused_local_port();

}  // namespace kelvora::testing
