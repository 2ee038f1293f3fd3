/*
 * Tests the HTTP helpers. Form encoding and service-root selection are checked against fixed
 * tables. The get function is checked against a local FakeHttpServer and two raw loopback sockets.
 * The tests pin down where each failure lands: NetworkError when nothing was delivered,
 * TransferError when a status line arrived but the transfer failed, and BodyTooLargeError when an
 * answer exceeds its cap. The last two carry the status. Redirect limits, read time-outs against
 * whole-request deadlines, TLS verification and use from several threads at once are covered too.
 */
#include "kelvora/support/http.h"

#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace kelvora::http {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using testing::ScopedEnv;

// Letters, digits and _.-~ pass through, a space becomes '+', and every other byte becomes %XX in
// upper-case hex. "é" is the UTF-8 bytes C3 A9, so it becomes %C3%A9. The NUL case builds its
// string with an explicit length of 3 so that the zero byte is kept.
TEST(HttpFormEncoding, EncodesLikeHtmlForms) {
    struct Case {
        std::string text, encoded;
    };
    const Case cases[] = {
        {"the office", "the+office"},
        {"AZaz09_.-~", "AZaz09_.-~"},
        {"a/b?c=d&e+f*", "a%2Fb%3Fc%3Dd%26e%2Bf%2A"},
        {"Amélie", "Am%C3%A9lie"},
        {std::string("\xff\x00z", 3), "%FF%00z"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
    // Both key and value are encoded, so the key "a b" becomes a+b and the value "&" becomes %26.
    // Pairs keep their given order.
    EXPECT_EQ(form_query({{"query", "the office"}, {"first_air_date_year", "2005"}, {"a b", "&"}}),
              "query=the+office&first_air_date_year=2005&a+b=%26");
}

TEST(HttpServiceRoot, TakesHttpsOrLoopbackHttpOnly) {
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    };
    const std::string fallback = "https://api.example.org/3";
    // Only https, or plain http to a loopback host, is taken. An unset or empty variable, any
    // other host, or any other scheme gives the fallback. The 127.0.0.1.example.com case shows
    // that the host must match whole, not as a prefix.
    const Case cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"https://mirror.example.net/3", "https://mirror.example.net/3"},
        {"http://127.0.0.1:8080/3", "http://127.0.0.1:8080/3"},
        {"http://localhost:9/3", "http://localhost:9/3"},
        {"http://[::1]:9/t/p/", "http://[::1]:9/t/p/"},
        {"http://example.com/3", fallback},
        {"http://127.0.0.1.example.com/3", fallback},
        {"ftp://127.0.0.1/3", fallback},
    };
    for (const auto& c : cases) {
        // The ScopedEnv ends with each iteration, so every case starts from its own value of
        // KELVORA_TEST_ROOT.
        ScopedEnv env("KELVORA_TEST_ROOT", c.value);
        EXPECT_EQ(service_root("KELVORA_TEST_ROOT", fallback), c.expected) << c.value.value_or("(unset)");
    }
}

TEST(HttpGet, SendsExactlyTheGivenHeadersAndReturnsStatusHeadersAndBody) {
    FakeHttpServer server;
    // The body has an embedded NUL (7 bytes), so a body cut off at the first zero byte would fail
    // the check.
    server.on("/ok", Reply{200, std::string("bin\0ary", 7), {{"X-Extra", "yes"}}});
    server.on("/missing", Reply{404, R"({"status_code":34})", {}});

    Response ok = get({server.root() + "/ok?x=1", {{"User-Agent", "Kelvora/1.0.0"}}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::string("bin\0ary", 7));
    // Header lookup ignores case both ways: x-extra finds X-Extra, and CONTENT-TYPE matches
    // whatever case the server sends.
    EXPECT_EQ(ok.header("x-extra"), "yes");
    EXPECT_EQ(ok.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(ok.header("X-Absent"), std::nullopt);

    Response missing = get({server.root() + "/missing", {{"Accept", "application/json"}}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
    EXPECT_EQ(missing.body, R"({"status_code":34})");

    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].query, "x=1");
    EXPECT_EQ(log[0].header("User-Agent"), "Kelvora/1.0.0");
    // Only User-Agent was given here, so any Accept header on the wire could come only from
    // libcurl's default.
    EXPECT_EQ(log[0].header("Accept"), std::nullopt) << "libcurl's default Accept must not be sent";
    EXPECT_EQ(log[1].header("Accept"), "application/json");
}

// A relative Location on the same server is followed only when follow_same_host_redirects is set.
// A redirect to another origin is returned as it stands even with the flag set, and the count at
// the end proves the other server was never contacted.
TEST(HttpGet, FollowsRedirectsOnlyWhenAskedAndOnlyToTheSameOrigin) {
    FakeHttpServer server;
    FakeHttpServer other;
    server.on("/new", Reply{200, "moved here", {}});
    server.on("/same", Reply{301, "", {{"Location", "/new"}}});
    server.on("/away", Reply{302, "", {{"Location", other.root() + "/new"}}});
    other.on("/new", Reply{200, "other host", {}});
    struct Case {
        std::string path;
        bool follow;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/same", true, 200, "moved here"},
        {"/same", false, 301, ""},
        {"/away", true, 302, ""},
    };
    for (const auto& c : cases) {
        Request request{server.root() + c.path, {}};
        request.follow_same_host_redirects = c.follow;
        Response response = get(request);
        EXPECT_EQ(response.status, c.status) << c.path << " follow=" << c.follow;
        EXPECT_EQ(response.body, c.body) << c.path << " follow=" << c.follow;
    }
    EXPECT_EQ(other.count("/new"), 0u);
}

// Accepts connections, reads the request and closes without answering.
class SilentCloser {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // thread serves one client: it reads up to the blank line that ends the headers, then closes,
    // so the client has sent its request but gets no answer.
    SilentCloser() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(client);
        });
    }
    // Shutting the socket down before closing it wakes an accept that is still blocked when no
    // client ever came, so the accept fails, the thread returns and join does not hang.
    ~SilentCloser() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpGet, TellsFailuresBeforeDeliveryFromFailuresAfterIt) {
    // Nothing listens: the request never left.
    Request refused{"http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/x", {}};
    try {
        get(refused);
        ADD_FAILURE() << "expected NetworkError";
    } catch (const NetworkError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }

    // The server read the request and hung up without a word.
    SilentCloser closer;
    // Here the request was delivered, so the same kind of silence is a TransferError and not a
    // NetworkError.
    EXPECT_THROW(get({"http://127.0.0.1:" + std::to_string(closer.port()) + "/x", {}}), TransferError);

    // Headers and half the body arrive, then nothing: the read time-out ends it, not a retry.
    FakeHttpServer server;
    // With the trailing flag set, the reply stalls after its headers and part of the 4000-byte
    // body. The 0.3-second read time-out then ends it with status 200 already known, and a count
    // of 1 shows the request was not retried.
    server.on("/stall", Reply{200, std::string(4000, 'x'), {}, true});
    Request stalled{server.root() + "/stall", {}};
    stalled.timeout_seconds = 0.3;
    try {
        get(stalled);
        ADD_FAILURE() << "expected TransferError";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.status(), 200);
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.count("/stall"), 1u);
}

// Listens but never accepts: the kernel completes the TCP handshake, then nothing more is said.
class MuteListener {
public:
    // The socket listens but has no thread and never accepts. With a backlog of 4, connects still
    // complete in the kernel, yet no byte is ever read or written.
    MuteListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~MuteListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Ten bytes at 100 ms apart take about a second. Each 100 ms gap is under the 0.5-second read
// time-out, so only the 0.4-second deadline can end the transfer. NetworkError is caught first so
// that a failure put in the wrong class is reported, not just missed.
TEST(HttpGet, DeadlineEndsAnAnswerThatTricklesIn) {
    FakeHttpServer server;
    Reply trickle{200, "0123456789", {}};
    trickle.trickle_ms = 100;  // a byte every 100 ms: the read time-out never fires
    server.on("/slow", trickle);

    Request slow{server.root() + "/slow", {}};
    slow.timeout_seconds = 0.5;
    slow.deadline_seconds = 0.4;
    try {
        get(slow);
        ADD_FAILURE() << "expected TransferError";
    } catch (const NetworkError& e) {
        ADD_FAILURE() << "delivered, yet a NetworkError: " << e.what();
    } catch (const TransferError& e) {
        EXPECT_EQ(e.status(), 200);
        EXPECT_NE(std::string(e.what()).find("deadline"), std::string::npos) << e.what();
    }

    // The same slow answer within its deadline arrives whole.
    Reply short_trickle{200, "abc", {}};
    // Three bytes at 30 ms apart take about 90 ms, well inside the 5-second deadline.
    short_trickle.trickle_ms = 30;
    server.on("/short", short_trickle);
    Request patient{server.root() + "/short", {}};
    patient.deadline_seconds = 5;
    EXPECT_EQ(get(patient).body, "abc");

    // A TLS handshake that never completes: the deadline passes before the request was sent.
    MuteListener mute;
    // The TCP connect succeeds but the TLS handshake is never answered. The 0.3-second deadline
    // therefore expires before the request is sent, and this is reported as a NetworkError.
    Request handshake{"https://127.0.0.1:" + std::to_string(mute.port()) + "/x", {}};
    handshake.deadline_seconds = 0.3;
    try {
        get(handshake);
        ADD_FAILURE() << "expected NetworkError";
    } catch (const NetworkError& e) {
        EXPECT_NE(std::string(e.what()).find("before the request was sent"), std::string::npos) << e.what();
    }
}

// The limit goes into the error message. An endless body stops at a 1 MiB (1,048,576-byte) cap, a
// 2000-byte body is over a 1000-byte cap, and the cap holds for a 500 answer too, with its status
// kept. Exactly 1000 bytes is accepted, so a body equal to the cap passes.
TEST(HttpGet, BodyCapEndsLongAndEndlessAnswers) {
    FakeHttpServer server;
    Reply endless{200, std::string(8192, 'x'), {}};
    endless.endless = true;
    server.on("/endless", endless);
    server.on("/long", Reply{200, std::string(2000, 'y'), {}});
    server.on("/error", Reply{500, std::string(2000, 'z'), {}});
    server.on("/exact", Reply{200, std::string(1000, 'e'), {}});

    struct Case {
        std::string path;
        long status;  // of the refused answer; 0: accepted
    };
    const Case cases[] = {{"/endless", 200}, {"/long", 200}, {"/error", 500}, {"/exact", 0}};
    for (const auto& c : cases) {
        Request request{server.root() + c.path, {}};
        request.max_body_bytes = c.path == "/endless" ? 1 << 20 : 1000;
        try {
            Response response = get(request);
            EXPECT_EQ(c.status, 0) << c.path << " accepted " << response.body.size() << " bytes";
            EXPECT_EQ(response.body.size(), 1000u) << c.path;
        } catch (const BodyTooLargeError& e) {
            EXPECT_EQ(e.status(), c.status) << c.path;
            EXPECT_NE(std::string(e.what()).find(std::to_string(request.max_body_bytes)), std::string::npos)
                << e.what();
        }
    }
}

class TempFolder {
public:
    TempFolder() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() / ("kelvora-http-" + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A certificate must chain to a trusted store and name the host. Untrusted, or trusted but issued
// for another name, both fail before any request reaches the handler, which is why the count is 0.
// SSL_CERT_FILE is cleared so that CURL_CA_BUNDLE alone decides which certificate is trusted.
TEST(HttpGet, VerifiesCertificateAndHostNameAndHonoursCurlCaBundle) {
    struct Case {
        std::string subject_alt_names;
        bool trusted;
        bool accepted;
    };
    const Case cases[] = {
        {"IP:127.0.0.1,DNS:localhost", false, false},  // self-signed, not in any trusted store
        {"IP:127.0.0.1,DNS:localhost", true, true},
        {"DNS:elsewhere.invalid", true, false},  // trusted certificate, wrong host
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        auto tls = testing::make_self_signed_certificate(folder.path(), c.subject_alt_names);
        if (!tls) GTEST_SKIP() << "the openssl command is not available";
        FakeHttpServer server(*tls);
        server.on("/secure", Reply{200, "secret", {}});
        ScopedEnv bundle("CURL_CA_BUNDLE", c.trusted ? std::optional(tls->certificate.string()) : std::nullopt);
        ScopedEnv cert_file("SSL_CERT_FILE", std::nullopt);
        SCOPED_TRACE(c.subject_alt_names + (c.trusted ? " trusted" : " untrusted"));
        if (c.accepted) {
            Response response = get({server.root() + "/secure", {}});
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, "secret");
        } else {
            EXPECT_THROW(get({server.root() + "/secure", {}}), NetworkError);
            EXPECT_EQ(server.count("/secure"), 0u);
        }
    }
}

// Four threads each make 10 requests, 40 in all. The handler echoes each path, so a response
// handed to the wrong request would not match its own path and would fall short of 40.
TEST(HttpGet, ServesManyThreadsAtOnce) {
    FakeHttpServer server;
    server.on_prefix("/n/", [](const testing::LoggedRequest& r) { return Reply{200, r.path, {}}; });
    std::atomic<int> correct{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
                if (get({server.root() + path, {}}).body == path) ++correct;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(correct.load(), 40);
}

}  // namespace
}  // namespace kelvora::http
