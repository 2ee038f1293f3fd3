/*
 * Checks the TMDb client against a local fake HTTP server, whose roots reach the client through
 * two environment variables, while a fake clock records each requested sleep instead of waiting.
 * The fixture sets a key, clears the shared rate limiter and restores default limits both before
 * and after each test, so no test inherits another's slots, key or bounds. The tests cover the
 * path, query and headers of each request, answers returned unchanged, fixed failure messages, the
 * retry rules for 429 answers and undelivered requests, the sliding window of 40 requests per ten
 * seconds, the failure tally, image downloads, and that the key stays out of every message and log
 * line.
 */
#include "kelvora/services/tmdb_client.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/http.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace kelvora {
namespace {

using testing::FakeHttpServer;
using testing::LogCapture;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScopedFakeClock;

// Every call made without a key must fail with exactly this text, before any request is sent.
const std::string KEY_PAGE_MESSAGE = "TMDb API key not set. Get one at https://www.themoviedb.org/settings/api";

// what() of an exception and of every nested cause, one per line.
std::string chain_text(const std::exception& e) {
    // Recursion walks the whole chain: each nested cause adds its own line and then its own
    // causes.
    std::string out = e.what();
    try {
        // Throws the stored cause only when e also derives from std::nested_exception; otherwise
        // nothing is thrown and the chain ends here.
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        out += "\n" + chain_text(cause);
    } catch (...) {
    }
    return out;
}

// The TMDbError message a call ends with, or a marker when it ends otherwise.
std::string tmdb_error_of(const std::function<void()>& call) {
    // Turning success and other exception types into markers lets one EXPECT_EQ on the returned
    // text report all three outcomes readably; exceptions not derived from std::exception still
    // propagate.
    try {
        call();
    } catch (const TMDbError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(other failure: ") + e.what() + ")";
    }
    return "(no failure)";
}

// A root on a port the helper reports as unused, so no server answers and the request is never
// delivered.
std::string nothing_listens_root() { return "http://127.0.0.1:" + std::to_string(testing::unused_local_port()); }

// Members are built in declaration order, so the server exists before the two ScopedEnv members
// read server.root() to point the client at it.
class TmdbClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key, the limiter and the limits are shared by all calls, so each test starts from
        // the same known state.
        set_tmdb_api_key("test-key");
        detail::reset_tmdb_rate_limiter();
        detail::set_tmdb_limits({});
    }
    // The same reset on the way out keeps a failing test from leaking a blank key, used slots or
    // tight limits into the next test.
    void TearDown() override {
        set_tmdb_api_key("");
        detail::reset_tmdb_rate_limiter();
        detail::set_tmdb_limits({});
    }
    // Answers every API path with an empty object, for tests that only look at what was sent or at
    // waits.
    void serve_json_everywhere() {
        server.on_prefix("/3/", [](const testing::LoggedRequest&) { return Reply{200, "{}", {}}; });
    }

    FakeHttpServer server;
    ScopedEnv api_root{"KELVORA_TMDB_API_ROOT", server.root() + "/3"};
    ScopedEnv image_root{"KELVORA_TMDB_IMAGE_ROOT", server.root() + "/t/p/"};
    // Installed for the whole test; cases that build their own ScopedFakeClock read sleeps from
    // that one instead.
    ScopedFakeClock fake_clock;
};

// One case per operation: a search with year 0 leaves the year out, TV searches send
// first_air_date_year while movie searches send year, spaces become "+", other reserved and
// non-ASCII bytes are percent-encoded, and api_key always comes last.
TEST_F(TmdbClientTest, EachOperationSendsItsPathQueryAndHeaders) {
    serve_json_everywhere();
    struct Case {
        std::function<void()> call;
        std::string path, query;
    };
    const Case cases[] = {
        {[] { search_tv("the office", 2005); }, "/3/search/tv",
         "query=the+office&first_air_date_year=2005&api_key=test-key"},
        {[] { search_tv("the office", 0); }, "/3/search/tv", "query=the+office&api_key=test-key"},
        {[] { search_tv("Amélie & Co/2"); }, "/3/search/tv", "query=Am%C3%A9lie+%26+Co%2F2&api_key=test-key"},
        {[] { search_movie("Inception", 2010); }, "/3/search/movie", "query=Inception&year=2010&api_key=test-key"},
        {[] { search_movie("Inception"); }, "/3/search/movie", "query=Inception&api_key=test-key"},
        {[] { get_tv_show(1399); }, "/3/tv/1399", "api_key=test-key"},
        {[] { get_tv_season(1399, 1); }, "/3/tv/1399/season/1", "api_key=test-key"},
        {[] { get_tv_episode(1399, 1, 12); }, "/3/tv/1399/season/1/episode/12", "api_key=test-key"},
        {[] { get_movie(550); }, "/3/movie/550", "append_to_response=credits&api_key=test-key"},
        {[] { find_by_imdb_id("tt0903747"); }, "/3/find/tt0903747", "external_source=imdb_id&api_key=test-key"},
        {[] { get_tv_images(1399); }, "/3/tv/1399/images", "api_key=test-key"},
        {[] { get_movie_images(550); }, "/3/movie/550/images", "api_key=test-key"},
        {[] { get_tv_season_images(1399, 1); }, "/3/tv/1399/season/1/images", "api_key=test-key"},
        {[] { validate_tmdb_api_key(); }, "/3/configuration", "api_key=test-key"},
    };
    for (const auto& c : cases) {
        // Clearing the log per case makes "exactly one request" hold for that case alone.
        server.clear_log();
        c.call();
        auto log = server.requests();
        ASSERT_EQ(log.size(), 1u) << c.path;
        EXPECT_EQ(log[0].method, "GET");
        EXPECT_EQ(log[0].path, c.path);
        EXPECT_EQ(log[0].query, c.query) << c.path;
        EXPECT_EQ(log[0].header("Accept"), "application/json") << c.path;
        // Both headers are fixed on every API request, whatever the operation.
        EXPECT_EQ(log[0].header("User-Agent"), "Kelvora/1.0.0") << c.path;
    }
}

// Searches return only the answer's "results" member; the other operations return the whole
// answer.
TEST_F(TmdbClientTest, ReturnsAnswersUnchanged) {
    struct Case {
        std::string path, fixture;
        std::function<json()> call;
        std::function<json(const json&)> expected;
    };
    auto whole = [](const json& answer) { return answer; };
    const Case cases[] = {
        {"/3/search/tv", "tmdb/search_tv_breaking_bad.json", [] { return search_tv("Breaking Bad"); },
         [](const json& answer) { return answer["results"]; }},
        {"/3/search/movie", "tmdb/search_movie_fight_club.json", [] { return search_movie("Fight Club", 1999); },
         [](const json& answer) { return answer["results"]; }},
        {"/3/tv/1399", "tmdb/tv_1399.json", [] { return get_tv_show(1399); }, whole},
        {"/3/tv/1399/season/1", "tmdb/tv_1399_season_1.json", [] { return get_tv_season(1399, 1); }, whole},
        {"/3/movie/550", "tmdb/movie_550_credits.json", [] { return get_movie(550); }, whole},
        {"/3/tv/1399/season/1/images", "tmdb/tv_1399_season_1_images.json",
         [] { return get_tv_season_images(1399, 1); }, whole},
    };
    for (const auto& c : cases) {
        // The fixture text serves as both the reply body and the source of the expected value, so
        // no expected JSON is written out here.
        const std::string body = testing::read_fixture(c.fixture);
        server.on(c.path, Reply{200, body, {}});
        // Compare the written forms too: key order and integer-versus-fraction forms must survive.
        EXPECT_EQ(c.call().dump(), c.expected(json::parse(body)).dump()) << c.fixture;
    }
    // A search answer without "results" is an empty list, not a failure.
    for (const char* body : {R"({"page":1})", R"({"page":1,"results":null})"}) {
        // Dropping the earlier routes ensures only this body answers the search.
        server.reset_routes();
        server.on("/3/search/tv", Reply{200, body, {}});
        EXPECT_EQ(search_tv("nothing"), json::array()) << body;
    }
}

// A key of blanks is stored as empty and counts as no key, so every operation stops before
// touching the network or the limiter.
TEST_F(TmdbClientTest, WithoutKeyNothingIsSentAndNoRateSlotIsUsed) {
    serve_json_everywhere();
    set_tmdb_api_key("   ");
    EXPECT_EQ(get_tmdb_api_key(), "");
    const std::function<void()> calls[] = {
        [] { search_tv("x"); },
        [] { search_movie("x"); },
        [] { get_tv_show(1); },
        [] { get_tv_season(1, 1); },
        [] { get_tv_episode(1, 1, 1); },
        [] { get_movie(1); },
        [] { get_tv_images(1); },
        [] { get_movie_images(1); },
        [] { get_tv_season_images(1, 1); },
        [] { _tmdb_get("/configuration"); },
    };
    // Five rounds of ten calls make 50 refused calls, more than the window's 40, so any slot taken
    // by a refusal would make the later requests wait.
    for (int round = 0; round < 5; ++round)
        for (const auto& call : calls) EXPECT_EQ(tmdb_error_of(call), KEY_PAGE_MESSAGE);
    // The two operations that absorb failures report a missing key as false and null instead of
    // throwing.
    EXPECT_FALSE(validate_tmdb_api_key());
    EXPECT_EQ(find_by_imdb_id("tt0903747"), nullptr);
    EXPECT_TRUE(server.requests().empty());

    // The 50 refused calls above took no slots: 40 real requests still go without waiting.
    set_tmdb_api_key("test-key");
    for (int i = 0; i < 40; ++i) get_tv_show(1);
    EXPECT_TRUE(fake_clock->sleeps().empty());
}

TEST_F(TmdbClientTest, KeyIsStoredAndSentWithoutSurroundingBlanks) {
    serve_json_everywhere();
    // Spaces, tabs and newlines around the key are all removed, both when stored and when sent.
    set_tmdb_api_key(" \tabc123 \n");
    EXPECT_EQ(get_tmdb_api_key(), "abc123");
    get_tv_show(7);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "api_key=abc123");
}

TEST_F(TmdbClientTest, ErrorStatusesAndBadBodiesFailAtOnceWithFixedMessages) {
    // 150 two-byte characters followed by 150 ASCII letters: 450 bytes, 300 characters.
    std::string long_body;
    for (int i = 0; i < 150; ++i) long_body += "é";
    long_body += std::string(150, 'x');
    std::string first_200;
    // The message keeps the first 200 characters, not bytes: 150 two-byte characters plus 50
    // letters, which is 350 bytes.
    for (int i = 0; i < 150; ++i) first_200 += "é";
    first_200 += std::string(50, 'x');

    struct Case {
        Reply reply;
        std::string message;
        bool prefix_only = false;
    };
    // 401 and 404 give fixed texts whatever their body, with the 404 naming the path below the API
    // root; other error statuses append the body, with each undecodable byte replaced by U+FFFD; a
    // 200 whose body is not JSON reports the decoder's message, whose wording is only checked from
    // its start.
    const Case cases[] = {
        {{401, testing::read_fixture("tmdb/error_401_invalid_api_key.json"), {}}, "Invalid TMDb API key"},
        {{404, testing::read_fixture("tmdb/error_404_resource_not_found.json"), {}},
         "TMDb resource not found: /tv/1399"},
        {{500, long_body, {}}, "TMDb API error 500: " + first_200},
        {{503, "\xff\xfeoops", {{"Content-Type", "text/plain"}}}, "TMDb API error 503: \uFFFD\uFFFDoops"},
        {{502, "", {}}, "TMDb API error 502: "},
        {{200, "<html>maintenance</html>", {}}, "Invalid TMDb response: parse error", true},
        {{200, "", {}}, "Invalid TMDb response: ", true},
        {{200, "{\"name\":\"\xff\"}", {}}, "Invalid TMDb response: invalid UTF-8 byte 0xFF at position 9"},
        {{200, "{\"name\":\"\xed\xa0\x80\"}", {}}, "Invalid TMDb response: invalid UTF-8 byte 0xED at position 9"},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.clear_log();
        server.on("/3/tv/1399", c.reply);
        std::string message = tmdb_error_of([] { get_tv_show(1399); });
        if (c.prefix_only) {
            // For parse failures only the fixed prefix is pinned; the rest comes from the JSON
            // decoder.
            EXPECT_TRUE(message.starts_with(c.message)) << message;
            EXPECT_GT(message.size(), c.message.size()) << "the decoder's description is missing";
        } else {
            EXPECT_EQ(message, c.message);
        }
        // None of these outcomes is retried: the route is hit once and, below, no sleep is
        // requested.
        EXPECT_EQ(server.count("/3/tv/1399"), 1u) << "not retried: " << c.message;
    }
    EXPECT_TRUE(fake_clock->sleeps().empty());
}

// A call makes at most three attempts; a 429 waits Retry-After seconds, or 2.0 when the header is
// absent, and the warning shows the wait with one decimal.
TEST_F(TmdbClientTest, TooManyRequestsWaitsRetryAfterButNotAfterTheLastAttempt) {
    struct Case {
        std::vector<Reply> replies;  // the last one repeats
        std::vector<double> sleeps;
        std::vector<std::string> warnings;
        std::string failure;  // empty: the call succeeds
    };
    const Reply ok{200, R"({"id":1399})", {}};
    const Case cases[] = {
        {{{429, "{}", {{"Retry-After", "1.5"}}}, ok}, {1.5}, {"TMDb 429 \u2014 retrying in 1.5s"}, ""},
        {{{429, "{}", {}}, ok}, {2.0}, {"TMDb 429 \u2014 retrying in 2.0s"}, ""},
        {{{429, "{}", {{"Retry-After", "3"}}}, {429, "{}", {}}, ok},
         {3.0, 2.0},
         {"TMDb 429 \u2014 retrying in 3.0s", "TMDb 429 \u2014 retrying in 2.0s"},
         ""},
        // Three answers 429: a wait before the second and the third attempt, none after the third.
        {{{429, "{}", {{"Retry-After", "60"}}}},
         {60.0, 60.0},
         {"TMDb 429 \u2014 retrying in 60.0s", "TMDb 429 \u2014 retrying in 60.0s"},
         "TMDb request failed after retries"},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.clear_log();
        // Replies queue in order per path, and the last one keeps answering once the others are
        // used up.
        for (const auto& reply : c.replies) server.on("/3/tv/1399", reply);
        // A fresh clock per case keeps each case's sleeps apart from the previous case.
        ScopedFakeClock clock;
        LogCapture logs;
        if (c.failure.empty()) {
            EXPECT_EQ(get_tv_show(1399), json::parse(ok.body));
        } else {
            EXPECT_EQ(tmdb_error_of([] { get_tv_show(1399); }), c.failure);
        }
        EXPECT_EQ(clock->sleeps(), c.sleeps);
        std::vector<std::string> warnings;
        for (const auto& line : logs.lines())
            if (line.starts_with("warning: ")) warnings.push_back(line.substr(9));
        EXPECT_EQ(warnings, c.warnings);
        // Each sleep precedes one more attempt, so attempts are sleeps plus one: in the failing
        // case, two waits and three attempts.
        EXPECT_EQ(server.count("/3/tv/1399"), c.sleeps.size() + 1);
    }
}

// A request that never reaches a server is retried after 1.0 s and then 2.0 s, and the final
// failure wraps the transport's NetworkError as its nested cause.
TEST_F(TmdbClientTest, UndeliveredRequestsAreRetriedTwiceThenFailAsNetworkError) {
    ScopedEnv nowhere("KELVORA_TMDB_API_ROOT", nothing_listens_root() + "/3");
    LogCapture logs;
    try {
        search_tv("Breaking Bad");
        FAIL() << "expected a TMDbError";
    } catch (const TMDbError& e) {
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with("Network error: ")) << message;
        EXPECT_GT(message.size(), std::string("Network error: ").size());
        bool caused_by_network_error = false;
        try {
            std::rethrow_if_nested(e);
        } catch (const http::NetworkError&) {
            caused_by_network_error = true;
        } catch (...) {
        }
        EXPECT_TRUE(caused_by_network_error);
    }
    EXPECT_EQ(fake_clock->sleeps(), (std::vector<double>{1.0, 2.0}));
    auto messages = logs.messages();
    // One warning per retry, so two lines for two retries and none after the last attempt.
    ASSERT_EQ(messages.size(), 2u) << logs.joined();
    for (const auto& line : messages) {
        EXPECT_TRUE(line.starts_with("TMDb network error: ")) << line;
        EXPECT_TRUE(line.ends_with(" \u2014 retrying")) << line;
    }
    EXPECT_TRUE(logs.lines()[0].starts_with("warning: "));
}

// An answer that starts arriving and then stalls or breaks off counts as delivered: one attempt, a
// TransferError as the nested cause, and no waits.
TEST_F(TmdbClientTest, AnswerLostAfterDeliveryIsANetworkErrorAndNotRetried) {
    detail::set_tmdb_timeouts(0.3, 0.3);
    Reply stalls{200, testing::read_fixture("tmdb/tv_1399.json"), {}, true};  // stalls after its status line
    Reply breaks_off = stalls;
    breaks_off.stall_ms = 100;  // then the connection drops with the body unfinished
    server.on("/3/tv/1399", stalls);
    server.on("/3/search/tv", breaks_off);
    // Through find_by_imdb_id the same stall is absorbed into a null result, yet the tally still
    // counts it.
    server.on("/3/find/tt0903747", Reply{200, testing::read_fixture("tmdb/find_tt0903747.json"), {}, true});
    server.on("/3/tv/1400", Reply{500, "internal failure text", {}, true});

    TmdbFailureTally tally;
    for (const auto& call : std::vector<std::function<void()>>{[] { get_tv_show(1399); }, [] { search_tv("x"); }}) {
        try {
            call();
            ADD_FAILURE() << "expected a TMDbError";
        } catch (const TMDbError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Network error: ")) << message;
            EXPECT_GT(message.size(), std::string("Network error: ").size());
            bool caused_by_transfer_error = false;
            try {
                std::rethrow_if_nested(e);
            } catch (const http::TransferError&) {
                caused_by_transfer_error = true;
            } catch (...) {
            }
            EXPECT_TRUE(caused_by_transfer_error) << message;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "escaped as another failure: " << e.what();
        }
    }
    EXPECT_EQ(find_by_imdb_id("tt0903747"), nullptr);  // swallowed like any TMDbError
    // Three failures: the show, the search and the find, each counted once although only two
    // threw.
    EXPECT_EQ(tally.count(), 3);
    EXPECT_EQ(server.count("/3/tv/1399"), 1u);
    EXPECT_EQ(server.count("/3/search/tv"), 1u);
    EXPECT_EQ(server.count("/3/find/tt0903747"), 1u);

    // An error status whose body cannot be read still fails by its status, with an empty body.
    EXPECT_EQ(tmdb_error_of([] { get_tv_show(1400); }), "TMDb API error 500: ");
    EXPECT_TRUE(fake_clock->sleeps().empty());
}

// Retry-After is honoured up to 60 s inclusive; any longer value ends the call at once without
// sleeping.
TEST_F(TmdbClientTest, RetryAfterBeyondSixtySecondsGivesUpAtOnce) {
    struct Case {
        std::string retry_after;
        std::vector<double> sleeps;
        std::string failure;  // empty: the retry succeeds
    };
    const Case cases[] = {
        {"60", {60.0}, ""},
        {"60.5", {}, "TMDb request failed after retries"},
        {"999999999", {}, "TMDb request failed after retries"},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.clear_log();
        server.on("/3/tv/1399", Reply{429, "{}", {{"Retry-After", c.retry_after}}});
        // The queued success shows whether a second attempt happened at all.
        server.on("/3/tv/1399", Reply{200, R"({"id":1399})", {}});
        ScopedFakeClock clock;
        if (c.failure.empty()) {
            EXPECT_EQ(get_tv_show(1399), json::parse(R"({"id":1399})")) << c.retry_after;
        } else {
            EXPECT_EQ(tmdb_error_of([] { get_tv_show(1399); }), c.failure) << c.retry_after;
        }
        EXPECT_EQ(clock->sleeps(), c.sleeps) << c.retry_after;
        // When the wait is refused only one attempt is made, matching zero sleeps.
        EXPECT_EQ(server.count("/3/tv/1399"), c.sleeps.size() + 1) << c.retry_after;
    }
}

TEST_F(TmdbClientTest, DeadlineAndBodyCapBoundEveryExchange) {
    // Tight bounds, so that slow and endless answers hit them within a fraction of a second.
    detail::TmdbLimits limits;
    limits.api_deadline = 0.3;
    limits.image_deadline = 0.3;
    limits.api_max_body = 64 * 1024;
    limits.image_max_body = 64 * 1024;
    detail::set_tmdb_limits(limits);

    // The body trickles out slowly enough to outlast the 0.3 s deadline.
    Reply trickle{200, std::string(100, ' ') + "{}", {}};
    trickle.trickle_ms = 50;
    // An endless body keeps repeating this text, so only the byte cap can end the read.
    Reply endless{200, std::string(4096, '['), {}};
    endless.endless = true;
    Reply endless_error = endless;
    endless_error.status = 500;
    server.on("/3/tv/1", trickle);
    server.on("/3/tv/2", endless);
    server.on("/3/tv/3", endless_error);
    server.on("/t/p/w500/slow.jpg", trickle);
    server.on("/t/p/w500/huge.jpg", endless);

    // Delivered, then the deadline passed: a network error, not retried.
    const std::string late = tmdb_error_of([] { get_tv_show(1); });
    // The exchange started before the deadline passed, so it counts as delivered and is not
    // retried.
    EXPECT_TRUE(late.starts_with("Network error: Request deadline of 0.3 s passed")) << late;
    EXPECT_EQ(server.count("/3/tv/1"), 1u);

    // An endless answer is cut at the cap: an invalid answer, or the error status it came with.
    EXPECT_EQ(tmdb_error_of([] { get_tv_show(2); }), "Invalid TMDb response: answer larger than 65536 bytes");
    // With an error status, a body cut by the cap leaves the message with an empty body text, so
    // the status decides the failure.
    EXPECT_EQ(tmdb_error_of([] { get_tv_show(3); }), "TMDb API error 500: ");
    EXPECT_EQ(server.count("/3/tv/2"), 1u);
    EXPECT_EQ(server.count("/3/tv/3"), 1u);

    // Images: the same bounds, and an empty result with the warning line.
    LogCapture logs;
    EXPECT_EQ(download_image("/slow.jpg", "w500"), "");
    EXPECT_EQ(download_image("/huge.jpg", "w500"), "");
    EXPECT_TRUE(logs.contains("Failed to download image " + server.root() + "/t/p/w500/slow.jpg: ")) << logs.joined();
    EXPECT_TRUE(logs.contains("Failed to download image " + server.root() + "/t/p/w500/huge.jpg: ")) << logs.joined();
    EXPECT_TRUE(fake_clock->sleeps().empty());
}

// Tallies count failed requests in the current thread, not a show, movie or IMDb id that does not
// exist; nested tallies each count what happens while they are alive.
TEST_F(TmdbClientTest, FailureTallyCountsFailedRequestsButNotMissingOnes) {
    server.on("/3/tv/404", Reply{404, "{}", {}});
    server.on("/3/movie/404", Reply{404, "{}", {}});
    server.on("/3/find/tt404", Reply{404, "{}", {}});
    server.on("/3/tv/500", Reply{500, "down", {}});
    server.on("/3/tv/200", Reply{200, "<html>", {}});
    server.on("/3/tv/1", Reply{200, "{}", {}});
    server.on("/3/find/tt1", Reply{500, "down", {}});

    TmdbFailureTally outer;
    get_tv_show(1);
    EXPECT_THROW(get_tv_show(404), TMDbError);
    EXPECT_THROW(get_movie(404), TMDbError);
    EXPECT_EQ(find_by_imdb_id("tt404"), nullptr);
    EXPECT_EQ(outer.count(), 0) << "a missing show, movie or IMDb id is finding nothing";
    {
        TmdbFailureTally inner;
        EXPECT_THROW(get_tv_show(500), TMDbError);
        // find_by_imdb_id turns the 500 into null instead of throwing, but the failure is still
        // counted.
        EXPECT_EQ(find_by_imdb_id("tt1"), nullptr);  // absorbed by the operation, still counted
        EXPECT_EQ(inner.count(), 2);
        EXPECT_EQ(inner.first_message(), "TMDb API error 500: down");
    }
    EXPECT_THROW(get_tv_show(200), TMDbError);
    // The outer tally also saw both failures inside the inner scope, plus the unparsable 200:
    // three in all.
    EXPECT_EQ(outer.count(), 3);
    // first_message keeps the earliest failure, not the latest.
    EXPECT_EQ(outer.first_message(), "TMDb API error 500: down");

    // Another thread's failures are its own.
    std::thread([] { EXPECT_THROW(get_tv_show(500), TMDbError); }).join();
    EXPECT_EQ(outer.count(), 3);

    // A search or the configuration cannot be missing: their 404 (a wrong API root answers every
    // path so) is a failed request.
    TmdbFailureTally wrong_root;
    // With no route, the fake server answers 404 for these paths.
    EXPECT_EQ(tmdb_error_of([] { search_tv("Breaking Bad"); }), "TMDb resource not found: /search/tv");
    EXPECT_EQ(tmdb_error_of([] { search_movie("Inception"); }), "TMDb resource not found: /search/movie");
    EXPECT_FALSE(validate_tmdb_api_key());
    EXPECT_EQ(wrong_root.count(), 3);
    EXPECT_EQ(wrong_root.first_message(), "TMDb resource not found: /search/tv");
}

// Worked numbers: one request at t0 and 39 at t0 + 3 fill the window; at t0 + 5 the next one waits
// until t0 leaves it plus a 0.1 s margin, 5.1 s.
TEST_F(TmdbClientTest, RateLimiterSlidesA40RequestWindow) {
    serve_json_everywhere();
    LogCapture logs;
    get_tv_show(1);  // t0
    fake_clock->advance(3.0);
    for (int i = 0; i < 39; ++i) get_tv_show(1);  // 40 in the window: none waited
    EXPECT_TRUE(fake_clock->sleeps().empty());

    fake_clock->advance(2.0);  // t0 + 5
    get_tv_show(1);            // waits until t0 + 10.1
    ASSERT_EQ(fake_clock->sleeps().size(), 1u);
    EXPECT_NEAR(fake_clock->sleeps()[0], 5.1, 1e-9);
    EXPECT_TRUE(logs.contains("debug: TMDb rate limit: sleeping 5.1s")) << logs.joined();

    // Now at t0 + 10.1 the window holds the 39 from t0 + 3 and the one just sent, so this one
    // waits until t0 + 13.1, 3.0 s.
    get_tv_show(1);  // t0 left the window; the 39 from t0 + 3 and the last one remain
    ASSERT_EQ(fake_clock->sleeps().size(), 2u);
    EXPECT_NEAR(fake_clock->sleeps()[1], 3.0, 1e-9);
    // 1 + 39 + 1 + 1 requests, all sent after their waits.
    EXPECT_EQ(server.count("/3/tv/1"), 42u);
}

// A request exactly 10.0 s old still fills its slot, so the 41st waits the 0.1 s margin; at 10.5 s
// it has left and nothing waits.
TEST_F(TmdbClientTest, RateWindowKeepsARequestExactlyTenSecondsOld) {
    serve_json_everywhere();
    struct Case {
        double advance;
        std::vector<double> sleeps;
    };
    const Case cases[] = {{10.0, {0.1}}, {10.5, {}}};
    for (const auto& c : cases) {
        // Each case needs an empty window and its own clock, because the first case's requests
        // would otherwise still fill slots.
        detail::reset_tmdb_rate_limiter();
        ScopedFakeClock clock;
        for (int i = 0; i < 40; ++i) get_tv_show(1);
        clock->advance(c.advance);
        get_tv_show(1);
        auto sleeps = clock->sleeps();
        ASSERT_EQ(sleeps.size(), c.sleeps.size()) << "advance " << c.advance;
        for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], c.sleeps[i], 1e-9);
    }
}

// Each retry takes its own slot: after 38 calls, a call answered by two 429s and a success uses
// slots 39, 40 and 41.
TEST_F(TmdbClientTest, EveryAttemptTakesARateSlot) {
    serve_json_everywhere();
    for (int i = 0; i < 38; ++i) get_tv_show(1);
    server.on("/3/tv/2", Reply{429, "{}", {{"Retry-After", "0"}}});
    server.on("/3/tv/2", Reply{429, "{}", {{"Retry-After", "0"}}});
    server.on("/3/tv/2", Reply{200, "{}", {}});
    get_tv_show(2);  // attempts 39, 40 and 41: the third waits for the window
    auto sleeps = fake_clock->sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    // Retry-After of 0 is still a requested sleep of zero length, recorded as such.
    EXPECT_EQ(sleeps[0], 0.0);
    EXPECT_EQ(sleeps[1], 0.0);
    // The clock has not moved, so all 40 earlier slots are still fresh and the third attempt waits
    // the full 10 s plus the 0.1 s margin.
    EXPECT_NEAR(sleeps[2], 10.1, 1e-9);
}

TEST_F(TmdbClientTest, ConcurrentCallersQueueBehindOneSleeper) {
    serve_json_everywhere();
    LogCapture logs;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i)
                if (get_tv_show(1399).is_object()) ++answered;
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads of 15 calls each: 60 answers, all delivered.
    EXPECT_EQ(answered.load(), 60);
    EXPECT_EQ(server.count("/3/tv/1399"), 60u);
    // The fake clock stands still between sleeps: the 41st caller sleeps 10.1 s while holding the
    // limiter, and everyone after it finds the first 40 gone. A second sleeper would mean callers
    // computed their waits in parallel.
    auto sleeps = fake_clock->sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_NEAR(sleeps[0], 10.1, 1e-9);
    EXPECT_TRUE(logs.contains("TMDb rate limit: sleeping 10.1s"));
}

// The TV match wins over the movie match; no match, results that are not lists, and any TMDbError
// all give null.
TEST_F(TmdbClientTest, FindByImdbIdPrefersTvAndSwallowsTmdbErrors) {
    const std::string both =
        R"({"movie_results":[{"id":19995,"title":"Avatar"}],"tv_results":[{"id":1396,"name":"Breaking Bad"}]})";
    struct Case {
        Reply reply;
        std::optional<long long> id;
    };
    const Case cases[] = {
        {{200, testing::read_fixture("tmdb/find_tt0903747.json"), {}}, 1396},
        {{200, testing::read_fixture("tmdb/find_tt0499549.json"), {}}, 19995},
        {{200, both, {}}, 1396},
        {{200, testing::read_fixture("tmdb/find_tt0959621.json"), {}}, std::nullopt},
        {{200, R"({"tv_results":null,"movie_results":{}})", {}}, std::nullopt},
        {{404, testing::read_fixture("tmdb/error_404_resource_not_found.json"), {}}, std::nullopt},
        {{401, testing::read_fixture("tmdb/error_401_invalid_api_key.json"), {}}, std::nullopt},
        {{500, "boom", {}}, std::nullopt},
        {{200, "not json", {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.on("/3/find/tt1", c.reply);
        json found = find_by_imdb_id("tt1");
        if (c.id) {
            EXPECT_EQ(jget::integer(found, "id"), c.id);
        } else {
            EXPECT_TRUE(found.is_null()) << found.dump();
        }
    }
}

// Validation sends a single configuration request, and any failure answer makes it false without a
// retry.
TEST_F(TmdbClientTest, ValidateKeyIsOneConfigurationRequest) {
    struct Case {
        Reply reply;
        bool valid;
    };
    const Case cases[] = {
        {{200, testing::read_fixture("tmdb/configuration.json"), {}}, true},
        {{401, testing::read_fixture("tmdb/error_401_invalid_api_key.json"), {}}, false},
        {{500, "down", {}}, false},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.clear_log();
        server.on("/3/configuration", c.reply);
        EXPECT_EQ(validate_tmdb_api_key(), c.valid) << c.reply.status;
        EXPECT_EQ(server.count("/3/configuration"), 1u);
    }
}

TEST_F(TmdbClientTest, DownloadImageReturnsBytesOrEmptyWithAWarning) {
    // Built with an explicit length so the embedded zero bytes stay part of the string.
    const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
    server.on("/t/p/w500/abc.jpg", Reply{200, jpeg, {{"Content-Type", "image/jpeg"}}});
    server.on("/t/p/original/abc.jpg", Reply{200, "full size", {{"Content-Type", "image/jpeg"}}});
    LogCapture logs;

    EXPECT_EQ(download_image("/abc.jpg", "w500"), jpeg);
    // Without a size argument the "original" size is requested.
    EXPECT_EQ(download_image("/abc.jpg"), "full size");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/t/p/w500/abc.jpg");
    EXPECT_EQ(log[0].query, "") << "no api_key on image requests";
    EXPECT_EQ(log[0].header("User-Agent"), "Kelvora/1.0.0");
    // Image requests carry the same User-Agent but no Accept header and no key.
    EXPECT_EQ(log[0].header("Accept"), std::nullopt);

    // An empty image path returns empty at once: no request and no log line.
    EXPECT_EQ(download_image("", "w500"), "");
    EXPECT_EQ(server.requests().size(), 2u) << "an empty path sends nothing";
    EXPECT_TRUE(logs.lines().empty());

    // A failed download gives an empty result and exactly one warning naming the full URL and the
    // HTTP reason.
    EXPECT_EQ(download_image("/missing.jpg", "w500"), "");
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning: Failed to download image " + server.root() +
                                                      "/t/p/w500/missing.jpg: HTTP Error 404: Not Found"}));

    detail::set_tmdb_timeouts(std::nullopt, 0.3);
    // The body stalls after the status line, so the download fails within the 0.3 s bound set just
    // above.
    server.on("/t/p/w780/slow.jpg", Reply{200, std::string(5000, 'j'), {{"Content-Type", "image/jpeg"}}, true});
    EXPECT_EQ(download_image("/slow.jpg", "w780"), "");
    {
        const std::string root = nothing_listens_root();
        ScopedEnv nowhere("KELVORA_TMDB_IMAGE_ROOT", root + "/t/p/");
        EXPECT_EQ(download_image("/a.jpg", "w185"), "");
        EXPECT_TRUE(logs.contains("warning: Failed to download image " + root + "/t/p/w185/a.jpg: "));
    }
    EXPECT_TRUE(logs.contains("warning: Failed to download image " + server.root() + "/t/p/w780/slow.jpg: "));
    // No download is retried, so no failure leads to a sleep.
    EXPECT_TRUE(fake_clock->sleeps().empty()) << "no retries for images";
}

TEST_F(TmdbClientTest, ImagesTakeNoRateSlots) {
    serve_json_everywhere();
    server.on("/t/p/w185/p.jpg", Reply{200, "img", {}});
    // 45 downloads followed by 40 API calls with no wait show that images never enter the
    // 40-request window.
    for (int i = 0; i < 45; ++i) download_image("/p.jpg", "w185");
    for (int i = 0; i < 40; ++i) get_tv_show(1);
    EXPECT_TRUE(fake_clock->sleeps().empty());
}

TEST_F(TmdbClientTest, KeyNeverAppearsInMessagesOrLogLines) {
    // The key contains "+" and "/", so its percent-encoded form is checked as well as its raw
    // form.
    const std::string key = "Leak+Key/4242";
    const std::string sent_form = "Leak%2BKey%2F4242";
    set_tmdb_api_key(key);
    detail::set_tmdb_timeouts(0.3, 0.3);
    // Echoed bodies repeat the request's path and query, and the key itself, back into the
    // client's error text.
    auto echo = [](int status) {
        return [status](const testing::LoggedRequest& r) {
            return Reply{
                status, "echo " + r.path + "?" + r.query + " key=Leak+Key/4242", {{"Content-Type", "text/plain"}}};
        };
    };
    server.on("/3/tv/401", Reply{401, "{}", {}});
    server.on("/3/tv/404", Reply{404, "{}", {}});
    server.on("/3/tv/500", echo(500));
    server.on("/3/tv/200", echo(200));  // not JSON, and it repeats the key
    // Cut off inside a string that echoes the request: the decoder quotes that string.
    server.on("/3/tv/201", [](const testing::LoggedRequest& r) {
        // The body ends inside a string, so the decoder's message quotes text containing the
        // query; the key there must appear masked.
        return Reply{200, R"({"status_message":"Invalid id: )" + r.path + "?" + r.query + " (key Leak+Key/4242)", {}};
    });
    server.on("/3/tv/429", Reply{429, "{}", {}});
    // Stalls after the status line with the key already in the partial body.
    server.on("/3/tv/999", Reply{200, "{\"x\":\"Leak+Key/4242", {}, true});
    server.on("/3/tv/998", Reply{503, "Leak+Key/4242", {}, true});
    server.on("/3/find/Leak+Key/4242", echo(500));

    LogCapture logs;
    std::vector<std::string> texts;
    const std::function<void()> calls[] = {
        [] { get_tv_show(401); },
        [] { get_tv_show(404); },
        [] { get_tv_show(500); },
        [] { get_tv_show(200); },
        [] { get_tv_show(201); },
        [] { get_tv_show(429); },
        [] { get_tv_show(999); },
        [] { get_tv_show(998); },
        [] { find_by_imdb_id("Leak+Key/4242"); },
        [] { validate_tmdb_api_key(); },
        [] { download_image("/missing.jpg", "w500"); },
        [&] {
            ScopedEnv nowhere("KELVORA_TMDB_API_ROOT", nothing_listens_root() + "/3");
            get_tv_show(1);
        },
    };
    for (const auto& call : calls) {
        try {
            call();
        } catch (const std::exception& e) {
            texts.push_back(chain_text(e));
        }
    }
    // Nine throw: the eight get_tv_show calls and the one with an unreachable root; find, validate
    // and download absorb their failures.
    ASSERT_EQ(texts.size(), 9u) << "each failure mode above except the last three calls must fail";
    // Captured log lines are checked with the same rule as the exception texts.
    texts.push_back(logs.joined());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find(key), std::string::npos) << text;
        EXPECT_EQ(text.find(sent_form), std::string::npos) << text;
    }
    EXPECT_TRUE(logs.contains("TMDb network error: "));
    EXPECT_TRUE(logs.contains("TMDb 429"));
    EXPECT_NE(texts[4].find("Invalid TMDb response: "), std::string::npos) << texts[4];
    // The fifth text is the cut-off string case, where the quoted query shows the key replaced by
    // "***".
    EXPECT_NE(texts[4].find("api_key=***"), std::string::npos) << texts[4];
}

TEST_F(TmdbClientTest, DeeplyNestedAnswersFailTheRequest) {
    // Wraps inner in levels objects of the form {"a": ... }, one nesting level each.
    auto nested = [](int levels, const std::string& inner) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += R"({"a":)";
        text += inner;
        text.append(static_cast<std::size_t>(levels), '}');
        return text;
    };
    struct Case {
        std::string body;     // the answer's "results" member
        std::string failure;  // empty: the answer is taken
    };
    const std::string too_deep = "Invalid TMDb response: arrays and objects nested deeper than 256 levels";
    // The limit counts the answer's own object and the "results" array: 254 wrapped objects make
    // 256 levels and pass, 255 make 257 and fail, and 300 brackets make 301.
    const Case cases[] = {
        {"[" + nested(50000, "1") + "]", too_deep},  // 250 KB: far below the size cap
        {std::string(300, '[') + std::string(300, ']'), too_deep},
        {"[" + nested(254, "1") + "]", ""},  // 256 levels with the answer's own object
        {"[" + nested(255, "1") + "]", too_deep},
        // Brackets inside strings are text, also after an escaped quote.
        {R"([{"name":"\"[[)" + std::string(1000, '[') + R"("}])", ""},
    };
    for (const auto& c : cases) {
        server.reset_routes();
        server.on("/3/search/tv", Reply{200, R"({"page":1,"results":)" + c.body + "}", {}});
        if (c.failure.empty()) {
            // Accepted answers must come back as the same "results" value, compared in written
            // form.
            EXPECT_EQ(search_tv("deep").dump(), json::parse(c.body).dump());
        } else {
            EXPECT_EQ(tmdb_error_of([] { search_tv("deep"); }), c.failure) << c.body.substr(0, 40);
        }
    }
}

}  // namespace
}  // namespace kelvora
