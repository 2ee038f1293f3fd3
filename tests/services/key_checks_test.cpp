// The two key checks of the settings against fake TMDb and OpenSubtitles servers on 127.0.0.1.

#include "kelvora/services/key_checks.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "fakes/silent_server.h"
#include "kelvora/services/tmdb_client.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora {
namespace {

using testing::FakeHttpServer;
using testing::LogCapture;
using testing::Reply;
using testing::ScopedEnv;
using testing::SilentServer;
using testing::unused_local_port;

TEST(TmdbKeyCheck, AnAnswerAboutTheKeyOrWhatFailedInstead) {
    FakeHttpServer server;
    // The key check reads its API root from this variable, so the fake server's root plus "/3"
    // sends its request to the fake.
    ScopedEnv root("KELVORA_TMDB_API_ROOT", server.root() + "/3");
    testing::ScopedFakeClock clock;  // retries wait on it, not for real
    // Starts from a fresh rate limiter, so requests made earlier in the same process cannot hold
    // back or throttle these.
    detail::reset_tmdb_rate_limiter();
    set_tmdb_api_key("tmdb-secret-key");
    LogCapture log;
    // One case is the reply the fake gives, the expected validity and the expected start of the
    // failure text, where an empty text means no failure at all.
    struct Case {
        Reply reply;
        bool valid;
        std::string failure;
    };
    const Case cases[] = {
        {{200, testing::read_fixture("tmdb/configuration.json"), {}}, true, ""},
        // A refused key is the answer itself, not a failure.
        {{401, testing::read_fixture("tmdb/error_401_invalid_api_key.json"), {}}, false, ""},
        {{500, "down", {}}, false, "TMDb request failed: "},
    };
    for (const Case& c : cases) {
        // Routes are cleared first so that only this case's reply answers the path.
        server.reset_routes();
        server.on("/3/configuration", c.reply);
        const TmdbKeyCheck check = check_tmdb_key();
        EXPECT_EQ(check.valid, c.valid) << c.reply.status;
        // The failure is compared by its start only, as the rest comes from the request layer; an
        // empty expected start matches anything, which the next check covers.
        EXPECT_EQ(check.failure.substr(0, c.failure.size()), c.failure) << c.reply.status;
        // Makes an empty expected text mean an empty failure, so a valid key or a refused key must
        // report no failure.
        EXPECT_EQ(check.failure.empty(), c.failure.empty()) << check.failure;
    }
    // Exactly one request per case reached the server, the 500 case included.
    EXPECT_EQ(server.count("/3/configuration"), std::size(cases));

    // A port nothing listens on, so the connection itself fails rather than the request.
    ScopedEnv offline("KELVORA_TMDB_API_ROOT", "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/3");
    const TmdbKeyCheck unreachable = check_tmdb_key();
    EXPECT_FALSE(unreachable.valid);
    // rfind with position 0 tests for a prefix: it finds the text only at the start.
    EXPECT_EQ(unreachable.failure.rfind("TMDb could not be reached: ", 0), 0u) << unreachable.failure;
    EXPECT_FALSE(log.contains("tmdb-secret-key"));
    EXPECT_EQ(unreachable.failure.find("tmdb-secret-key"), std::string::npos);
    // Clears the key so that later tests in the process do not inherit it.
    set_tmdb_api_key("");
}

TEST(TmdbKeyCheck, FailureTextsTellANetworkFailureFromAFailedRequest) {
    const std::pair<const char*, const char*> cases[] = {
        {"Network error: Couldn't connect to server", "TMDb could not be reached: Couldn't connect to server"},
        {"TMDb request failed after retries", "TMDb request failed: TMDb request failed after retries"},
        {"Network error:", "TMDb request failed: Network error:"},  // the prefix is "Network error: "
    };
    // Only a message that starts with the full prefix "Network error: ", space included, counts as
    // a network failure and keeps its remainder; any other message follows "TMDb request failed: "
    // whole.
    for (const auto& [message, text] : cases) EXPECT_EQ(tmdb_failure_text(message), text) << message;
}

TEST(OpenSubtitlesKeyCheck, StatusDecidesAndTheKeyTravelsOnlyInItsHeader) {
    FakeHttpServer server;
    ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT", server.root() + "/api/v1");
    LogCapture log;
    const std::pair<int, OsKeyCheck> cases[] = {
        {200, OsKeyCheck::valid},  {401, OsKeyCheck::invalid}, {403, OsKeyCheck::failed},
        {429, OsKeyCheck::failed}, {204, OsKeyCheck::failed},  {500, OsKeyCheck::failed},
    };
    for (const auto& [status, expected] : cases) {
        // The body is the same for every status, so only the status can decide: 200 is valid, 401
        // invalid, and any other, 204 and 403 included, failed.
        server.on("/api/v1/infos/formats", Reply{status, R"({"data": {}})", {}});
        EXPECT_EQ(check_opensubtitles_key("os-secret-key"), expected) << status;
        server.reset_routes();
    }
    const auto requests = server.requests();
    // One request per status, so a failed check was not retried.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/infos/formats");
    // The key goes in the Api-Key header, and the empty query below shows it is not in the URL.
    EXPECT_EQ(requests[0].header("Api-Key"), "os-secret-key");
    EXPECT_EQ(requests[0].header("User-Agent"), "Kelvora/1.0.0");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].query, "");
    EXPECT_FALSE(log.contains("os-secret-key"));
}

TEST(OpenSubtitlesKeyCheck, TimeOutsAndRefusedConnectionsFail) {
    SilentServer silent;
    {
        ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT", silent.root() + "/api/v1");
        // A server that never answers gives failed; the 0.3 passed here keeps the wait short.
        EXPECT_EQ(check_opensubtitles_key("k", 0.3), OsKeyCheck::failed);
    }
    // The inner block has ended, so this sets the variable again, now to a port with no listener.
    ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT",
                   "http://127.0.0.1:" + std::to_string(unused_local_port()) + "/api/v1");
    EXPECT_EQ(check_opensubtitles_key("k", 0.3), OsKeyCheck::failed);
}

TEST(OpenSubtitlesKeyCheck, AStatusThatArrivedCountsEvenWhenTheBodyStalls) {
    FakeHttpServer server;
    ScopedEnv root("KELVORA_OPENSUBTITLES_API_ROOT", server.root() + "/api/v1");
    // The status arrives but the body stalls, and the check still counts the 200 as valid within
    // the 0.3 wait.
    server.on("/api/v1/infos/formats", Reply{200, std::string(4096, ' '), {}, /*stall=*/true});
    EXPECT_EQ(check_opensubtitles_key("k", 0.3), OsKeyCheck::valid);
}

}  // namespace
}  // namespace kelvora
