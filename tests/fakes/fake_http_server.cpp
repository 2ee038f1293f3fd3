/*
 * Serves scripted HTTP or HTTPS replies on a loopback port from a background thread and logs every
 * request for tests to read back. Each request is logged first, then answered from a per-path
 * queue of replies, else an exact-path handler, else the longest matching prefix handler, else a
 * 404 with a JSON error body. Replies can also stream without end, trickle one byte per pause, or
 * stall halfway; these wait on a condition variable that stop() signals, so destruction does not
 * hang. RawHttpServer instead sends one fixed byte string to each connection over plain sockets,
 * and helpers for certificates, fixtures and a free port follow.
 */
#include "fakes/fake_http_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvora::testing {

namespace {

constexpr const char* NOT_FOUND_BODY =
    R"({"status_code":34,"status_message":"The resource you requested could not be found.","success":false})";

// Strings of different length never match. Each char goes through unsigned char so std::tolower
// gets a valid argument even for bytes above 127.
bool iequals(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

// Returns the first header whose name matches ignoring case; later headers of the same name are
// not seen.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
    for (auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

struct FakeHttpServer::Impl {
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = 0;
    std::thread thread;

    // Guards queued, both handler maps and log, which request threads and the test thread both
    // touch.
    mutable std::mutex mutex;
    // Per path, replies are given out in order, and the last one is repeated for every later
    // request.
    std::map<std::string, std::deque<Reply>> queued;
    std::map<std::string, Handler> exact_handlers;
    std::map<std::string, Handler> prefix_handlers;
    std::vector<LoggedRequest> log;

    // Stalled replies wait on this until the server stops.
    std::mutex stall_mutex;
    std::condition_variable stall_cv;
    // Guarded by stall_mutex, not mutex, so waiting replies never block routing or logging.
    bool stopping = false;

    void start();
    void stop();
    void handle(const httplib::Request& req, httplib::Response& res);
    Reply answer(const LoggedRequest& request);
};

void FakeHttpServer::Impl::start() {
    // For HTTPS, an unreadable certificate or key leaves the server invalid, and construction
    // throws here.
    if (!server->is_valid()) throw std::runtime_error("fake HTTP server: invalid TLS set-up");
    // Replies that keep writing after the client has gone (endless, trickled) must get an error
    // from the socket, not a signal that ends the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // One request per connection: a client never holds a worker in keep-alive, so the server
    // stops at once.
    server->set_keep_alive_max_count(1);
    // Every method, on any path, goes through handle().
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server->Get(R"(.*)", dispatch);
    server->Post(R"(.*)", dispatch);
    server->Put(R"(.*)", dispatch);
    server->Delete(R"(.*)", dispatch);
    server->Patch(R"(.*)", dispatch);
    server->Options(R"(.*)", dispatch);
    // Binding to any port lets the system pick a free one, which root() and port() then report.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    // Waits up to about 2 s for the listen loop to start, so a request sent right after
    // construction finds it; no error is raised if it never starts.
    for (int i = 0; i < 2000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeHttpServer::Impl::stop() {
    {
        std::lock_guard lock(stall_mutex);
        stopping = true;
    }
    stall_cv.notify_all();
    server->stop();
    if (thread.joinable()) thread.join();
}

Reply FakeHttpServer::Impl::answer(const LoggedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex);
        // A queued reply wins over any handler. With replies A then B queued, the first request
        // gets A and every later one gets B.
        if (auto it = queued.find(request.path); it != queued.end() && !it->second.empty()) {
            Reply reply = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return reply;
        }
        if (auto it = exact_handlers.find(request.path); it != exact_handlers.end()) {
            handler = it->second;
        } else {
            std::size_t best = 0;
            for (auto& [prefix, candidate] : prefix_handlers) {
                // The longest matching prefix wins: for "/3/movie/1" with prefixes "/3" and
                // "/3/movie", "/3" is seen first (best 2), then "/3/movie" replaces it (8 > 2). An
                // empty prefix matches every path.
                if (request.path.starts_with(prefix) && (!handler || prefix.size() > best)) {
                    handler = candidate;
                    best = prefix.size();
                }
            }
        }
    }
    // The handler runs outside the lock, so it may call on() or requests() itself without
    // deadlock.
    if (handler) return handler(request);
    return Reply{404, NOT_FOUND_BODY, {}};
}

void FakeHttpServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged;
    logged.method = req.method;
    // The target keeps the query string; the path is cut at the first '?' and the rest, without
    // it, becomes the query.
    const std::string& target = req.target.empty() ? req.path : req.target;
    auto question = target.find('?');
    logged.path = target.substr(0, question);
    if (question != std::string::npos) logged.query = target.substr(question + 1);
    for (auto& [key, value] : req.headers) logged.headers.emplace_back(key, value);
    {
        std::lock_guard lock(mutex);
        log.push_back(logged);
    }

    Reply reply = answer(logged);
    res.status = reply.status;
    std::string content_type = "application/json";
    // A Content-Type in the reply replaces the JSON default; every other header is copied as
    // given.
    for (auto& [key, value] : reply.headers) {
        if (iequals(key, "Content-Type"))
            content_type = value;
        else
            res.set_header(key, value);
    }
    // Chunked reply that writes the same piece on each call, 64 KiB of 'x' for an empty body,
    // until the server stops or the client is gone.
    if (reply.endless) {
        auto piece = std::make_shared<std::string>(reply.body.empty() ? std::string(65536, 'x') : reply.body);
        res.set_chunked_content_provider(content_type.c_str(), [this, piece](std::size_t, httplib::DataSink& sink) {
            {
                std::lock_guard lock(stall_mutex);
                if (stopping) return false;
            }
            return sink.write(piece->data(), piece->size());  // false once the client is gone
        });
        return;
    }
    // The declared length is the full body, but each call waits the pause and then writes one
    // byte; an empty body becomes a single space so there is something to send.
    if (reply.trickle_ms > 0) {
        auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(" ") : reply.body);
        const auto pause = std::chrono::milliseconds(reply.trickle_ms);
        res.set_content_provider(body->size(), content_type.c_str(),
                                 [this, body, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::unique_lock lock(stall_mutex);
                                     if (stall_cv.wait_for(lock, pause, [this] { return stopping; })) return false;
                                     lock.unlock();
                                     return sink.write(body->data() + offset, 1);
                                 });
        return;
    }
    if (!reply.stall) {
        res.set_content(reply.body, content_type.c_str());
        return;
    }
    // Sends the first half and then waits stall_ms (two minutes when unset) or until stop, and
    // returns false, leaving the client a short body. A 5-byte body sends 2 bytes; a 1-byte body
    // sends nothing before stalling.
    auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(" ") : reply.body);
    std::size_t first_part = body->size() / 2;
    const auto stall_for = reply.stall_ms > 0 ? std::chrono::milliseconds(reply.stall_ms) : std::chrono::minutes(2);
    res.set_content_provider(
        body->size(), content_type.c_str(),
        [this, body, first_part, stall_for](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < first_part) {
                sink.write(body->data() + offset, first_part - offset);
                return true;
            }
            std::unique_lock lock(stall_mutex);
            stall_cv.wait_for(lock, stall_for, [this] { return stopping; });
            return false;  // drop the connection with the body unfinished
        });
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

FakeHttpServer::FakeHttpServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
    // Certificate and key are file paths; start() throws if they cannot be loaded.
    impl_->server = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str());
    impl_->tls = true;
    impl_->start();
}

// Signals waiting replies and joins the server thread before the server is destroyed.
FakeHttpServer::~FakeHttpServer() { impl_->stop(); }

std::string FakeHttpServer::root() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int FakeHttpServer::port() const { return impl_->port; }

void FakeHttpServer::on(const std::string& path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    // Replies queue up per path and are given out in the order added.
    impl_->queued[path].push_back(std::move(reply));
}

void FakeHttpServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replies already queued for the path are dropped, since they would otherwise answer before
    // the handler.
    impl_->queued.erase(path);
    impl_->exact_handlers[path] = std::move(handler);
}

void FakeHttpServer::on_prefix(const std::string& prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Unlike on() with a handler, this leaves queued replies in place, and they still answer
    // first.
    impl_->prefix_handlers[prefix] = std::move(handler);
}

// Routes only; the request log is kept.
void FakeHttpServer::reset_routes() {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.clear();
    impl_->exact_handlers.clear();
    impl_->prefix_handlers.clear();
}

std::vector<LoggedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Compares the path without its query, so "/a?x=1" and "/a?x=2" both count for "/a".
std::size_t FakeHttpServer::count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) { return r.path == path; }));
}

void FakeHttpServer::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

struct RawHttpServer::Impl {
    std::string answer;
    int listener = -1;
    int port = 0;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::string> requests;

    // Serves one connection at a time: reads until the blank line after the headers, logs it,
    // sends the whole answer, half-closes the write side and closes.
    void serve() {
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) {
                // An interrupted accept() is retried; any other failure, as after the destructor's
                // shutdown, ends the thread.
                if (errno == EINTR) continue;
                return;  // the listener was shut down
            }
            // The request up to its blank line (a GET has no body); at most 2 s of waiting.
            timeval wait{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                // Stops on peer close, error, or 2 s with no data, so a client that never sends
                // the blank line is still answered.
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            std::size_t sent = 0;
            while (sent < answer.size()) {
                // MSG_NOSIGNAL makes a vanished client an error return instead of SIGPIPE.
                const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }
};

RawHttpServer::RawHttpServer(std::string answer) : impl_(std::make_unique<Impl>()) {
    impl_->answer = std::move(answer);
    // SOCK_CLOEXEC keeps the listener out of child processes the tests start.
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listener < 0) throw std::runtime_error("raw HTTP server: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the system picks one; getsockname then reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(impl_->listener);
        throw std::runtime_error("raw HTTP server: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    // The raw pointer stays valid because the destructor joins this thread before impl_ is freed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawHttpServer::~RawHttpServer() {
    ::shutdown(impl_->listener, SHUT_RDWR);  // ends the accept() of the serving thread
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->listener);
}

std::string RawHttpServer::root() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// Runs openssl to write a P-256 certificate, valid for two days, with the given subjectAltName
// text. Returns nullopt if the command fails or either file is missing afterwards.
std::optional<TlsFiles> make_self_signed_certificate(const std::filesystem::path& folder,
                                                     const std::string& subject_alt_names) {
    std::filesystem::create_directories(folder);
    TlsFiles files{folder / "cert.pem", folder / "key.pem"};
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kelvora-test"
        " -addext subjectAltName=" +
        subject_alt_names + " -keyout '" + files.private_key.string() + "' -out '" + files.certificate.string() +
        "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    if (!std::filesystem::exists(files.certificate) || !std::filesystem::exists(files.private_key)) return std::nullopt;
    return files;
}

std::filesystem::path fixture_path(const std::string& relative) {
    return std::filesystem::path(KELVORA_FIXTURES_DIR) / relative;
}

std::string read_fixture(const std::string& relative) {
    std::ifstream in(fixture_path(relative), std::ios::binary);
    // A non-fatal failure: the test goes on with an empty string.
    if (!in) {
        ADD_FAILURE() << "cannot read fixture " << relative;
        return {};
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Binds port 0 on loopback so the system picks a free port, then closes the socket without
// listening; the port is only known to be free at that moment. Falls back to 9 if the socket, bind
// or getsockname fails.
int unused_local_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 9;  // the discard port: nothing listens there on a test machine
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int port = 9;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace kelvora::testing
