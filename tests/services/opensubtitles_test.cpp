/*
 * Tests the OpenSubtitles content hash and the hash lookup against JSON fixtures, local files and
 * fake HTTP servers. The hash tests rebuild files described by a vector fixture and check files
 * that cannot be read normally. The lookup tests share a fixture that installs a key padded with
 * white space, resets the shared request spacing, points the API root environment variable at a
 * FakeHttpServer and swaps in a fake clock. Each lookup test then registers replies, calls
 * identify_by_hash and inspects the recorded requests, the captured log lines and the clock's
 * sleeps. Replies registered for one path are handed out in the order they were registered.
 */
#include "kelvora/services/opensubtitles.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "kelvora/support/json_text.h"

#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::LogCapture;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScopedFakeClock;
using testing::TempDir;

// Every failure test searches the captured log for this exact text to show the key is never
// written out.
const std::string KEY = "os-key-7f3a9c";
const std::string SUBTITLES = "/api/v1/subtitles";

// Builds a fake-server reply from a status, a body and optional headers.
Reply reply(int status, std::string body, testing::HeaderList headers = {}) {
    return Reply{status, std::move(body), std::move(headers), false};
}

// byte i = i mod 256
fs::path write_pattern(const fs::path& file, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before it is hashed.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

fs::path write_filled(const fs::path& file, std::size_t size, char byte) {
    std::ofstream(file, std::ios::binary) << std::string(size, byte);
    return file;
}

// -------------------------------------------------------------------------------------------------
// Content hash

TEST(OpenSubtitlesHash, MatchesTheReferenceVectors) {
    TempDir dir;
    // Contents that the vector file describes and a test can rebuild; the others need the
    // original media files.
    const std::map<std::string, std::function<bool(const fs::path&)>> makers = {
        {"zeros_131072", [](const fs::path& f) { return !write_filled(f, 131072, '\0').empty(); }},
        {"too_small_131071", [](const fs::path& f) { return !write_pattern(f, 131071).empty(); }},
        {"ff_131072", [](const fs::path& f) { return !write_filled(f, 131072, '\xff').empty(); }},
        {"pattern_131072", [](const fs::path& f) { return !write_pattern(f, 131072).empty(); }},
        {"pattern_131080", [](const fs::path& f) { return !write_pattern(f, 131080).empty(); }},
        {"pattern_200000", [](const fs::path& f) { return !write_pattern(f, 200000).empty(); }},
        {"zeros_4295033890",
         [](const fs::path& f) {
             // Sparse: only the two blocks are ever read.
             std::ofstream(f, std::ios::binary).close();
             // The error_code overload reports a failed resize, for example on a filesystem
             // without large or sparse files, so the case records a failure instead of throwing
             // out of the test.
             std::error_code ec;
             // 4295033890 is more than 2^32, so the size and the offset of the final block do not
             // fit in 32 bits.
             fs::resize_file(f, 4295033890ull, ec);
             return !ec;
         }},
    };

    const json vectors = json::parse(testing::read_fixture("opensubtitles/oshash_vectors.json"));
    std::size_t checked = 0;
    for (const auto& v : vectors.at("cases")) {
        const std::string name = v.at("name");
        const auto maker = makers.find(name);
        // Fixture cases with no maker here are skipped; they are not counted.
        if (maker == makers.end()) continue;
        SCOPED_TRACE(name);
        const fs::path file = dir.path() / name;
        if (!maker->second(file)) {
            ADD_FAILURE() << "could not create the test file (sparse files unsupported here?)";
            continue;
        }
        // Stops the test if the rebuilt file's size differs from the size the fixture gives, since
        // the hash would then be compared against the wrong vector.
        ASSERT_EQ(fs::file_size(file), v.at("size").get<std::uintmax_t>());
        // A null hash in the fixture means the file must get no hash at all.
        const std::optional<std::string> expected =
            v.at("hash").is_null() ? std::nullopt : std::optional<std::string>(v.at("hash").get<std::string>());
        EXPECT_EQ(_opensubtitles_hash(file), expected);
        // Deletes each file before the next case, so only one large file exists at any time.
        fs::remove(file);
        ++checked;
    }
    // If a name listed in makers is missing from the fixture, checked ends up smaller than
    // makers.size().
    EXPECT_EQ(checked, makers.size()) << "a vector named above is missing from the fixture";
}

TEST(OpenSubtitlesHash, FilesThatCannotBeReadHaveNoHash) {
    TempDir dir;
    // A directory with a video-like name, a symlink to a file that does not exist, and a symlink
    // to the FIFO must all give no hash without blocking or throwing.
    fs::create_directories(dir.path() / "folder.mkv");
    fs::create_symlink(dir.path() / "gone.mkv", dir.path() / "dangling.mkv");
    // A FIFO has no writer here: opening it for reading the ordinary way would block for good.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.mkv").c_str(), 0644), 0);
    fs::create_symlink(dir.path() / "pipe.mkv", dir.path() / "to_pipe.mkv");
    for (const char* name : {"missing.mkv", "folder.mkv", "dangling.mkv", "pipe.mkv", "to_pipe.mkv"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(_opensubtitles_hash(dir.path() / name), std::nullopt);
    }
}

// -------------------------------------------------------------------------------------------------
// Lookup against a fake service

json episode_details(std::string parent_title, int season, int episode) {
    // Ids are JSON numbers here; parent_imdb_id 436992 comes back as "tt0436992" in the redirect
    // test.
    return json{{"feature_id", 1},
                {"feature_type", "Episode"},
                {"year", 2005},
                {"title", "Rose"},
                {"imdb_id", 562992},
                {"tmdb_id", 941},
                {"season_number", season},
                {"episode_number", episode},
                {"parent_imdb_id", 436992},
                {"parent_title", std::move(parent_title)},
                {"parent_tmdb_id", 57243}};
}

std::string answer_with(const json& details) {
    // Nests the details at data[0].attributes.feature_details, inside a response with a single
    // result.
    json first = {{"id", "1"}, {"type", "subtitle"}, {"attributes", {{"feature_details", details}}}};
    return json{{"total_count", 1}, {"data", json::array({first})}}.dump();
}

class OpenSubtitlesLookup : public ::testing::Test {
protected:
    void SetUp() override {
        // Leading spaces and a trailing tab and newline; SendsHashSizeAndTheThreeHeaders expects
        // the header without them.
        set_opensubtitles_api_key("  " + KEY + "\t\n");
        // The time of the last request start persists across lookups, so it is reset here and in
        // TearDown to keep one test's requests from making the next test wait.
        detail::reset_opensubtitles_spacing();
        video = write_pattern(dir.path() / "video.mkv", 131072);  // hash a0601fdf9f610000
    }
    void TearDown() override {
        set_opensubtitles_api_key("");
        detail::reset_opensubtitles_spacing();
    }

    // Keeps only lookup-failure lines, so other log output cannot change the counts these tests
    // check.
    std::vector<std::string> failure_lines(const LogCapture& log) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            if (line.find("OpenSubtitles hash lookup failed") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    TempDir dir;
    FakeHttpServer server;
    // Members are initialised in declaration order, so server already exists when this reads
    // server.root().
    ScopedEnv root{"KELVORA_OPENSUBTITLES_API_ROOT", server.root() + "/api/v1"};
    ScopedFakeClock fake_clock;
    fs::path video;
};

TEST_F(OpenSubtitlesLookup, SendsHashSizeAndTheThreeHeaders) {
    server.on(SUBTITLES, reply(200, testing::read_fixture("opensubtitles/subtitles_empty.json")));
    EXPECT_EQ(identify_by_hash(video), std::nullopt);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, SUBTITLES);
    // The hash goes out as 16 lowercase hex digits and the size in decimal, with the hash
    // parameter first.
    EXPECT_EQ(r.query, "moviehash=a0601fdf9f610000&moviebytesize=131072");
    EXPECT_EQ(r.header("Api-Key"), KEY);  // stored without the surrounding white space
    EXPECT_EQ(r.header("User-Agent"), "Kelvora/1.0.0");
    EXPECT_EQ(r.header("Accept"), "application/json");
}

HashIdentity episode(std::string show, std::optional<int> season, std::optional<int> ep, std::optional<int> year,
                     std::string title, std::optional<long long> parent_tmdb, std::optional<long long> tmdb,
                     std::optional<std::string> imdb, std::optional<std::string> parent_imdb) {
    HashIdentity h;
    h.kind = HashIdentity::Kind::episode;
    h.show_name = std::move(show);
    h.season = season;
    // A single-element list whose one entry may itself be empty when the answer has no episode
    // number.
    h.episodes = {ep};
    h.year = year;
    h.title = std::move(title);
    h.parent_tmdb_id = parent_tmdb;
    h.tmdb_id = tmdb;
    h.imdb_id = std::move(imdb);
    h.parent_imdb_id = std::move(parent_imdb);
    return h;
}

HashIdentity movie(std::string title, std::optional<int> year) {
    HashIdentity h;
    h.kind = HashIdentity::Kind::movie;
    h.title = std::move(title);
    h.year = year;
    return h;
}

TEST_F(OpenSubtitlesLookup, AnswersBecomeEpisodeOrMovieIdentities) {
    const json man_of_steel = {{"feature_id", 580760},    {"feature_type", "Movie"}, {"year", 2013},
                               {"title", "Man of Steel"}, {"imdb_id", 770828},       {"tmdb_id", 49521}};
    json tvshow = man_of_steel;
    tvshow["feature_type"] = "Tvshow";
    json tvshow_then_episode = json::parse(answer_with(tvshow));
    // data[0] is the Tvshow and data[1] an episode, so the expected null shows that results after
    // the first are not looked at.
    tvshow_then_episode["data"].push_back(json::parse(answer_with(episode_details("Doctor Who", 1, 1)))["data"][0]);

    struct Case {
        const char* what;
        std::string body;
        std::optional<HashIdentity> expected;
    };
    // Numeric IMDb ids gain "tt" and zero padding to seven digits, text ids are kept as given,
    // null titles become empty strings and other nulls become nullopt.
    const std::vector<Case> cases = {
        {"recorded episode answer, IMDb ids as numbers",
         testing::read_fixture("opensubtitles/subtitles_moviehash_5b8f8f4e41ccb21e.json"),
         episode("Arrow", 2, 5, 2013, "League of Assassins", 1412, 64139, "tt3128398", "tt2193021")},
        {"IMDb number shorter than seven digits is zero-padded",
         testing::read_fixture("opensubtitles/subtitles_query_the_big_bang_theory_s07e05_de.json"),
         episode("The Big Bang Theory", 7, 5, 2013, "The Workplace Proximity", 1418, 64782, "tt3229392", "tt0898266")},
        {"movie", answer_with(man_of_steel), movie("Man of Steel", 2013)},
        {"episode with nulls and text ids",
         answer_with({{"feature_type", "Episode"},
                      {"parent_title", nullptr},
                      {"season_number", nullptr},
                      {"imdb_id", "tt0000123"},
                      {"parent_imdb_id", "tt7654321"},
                      {"tmdb_id", nullptr}}),
         episode("", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, "tt0000123",
                 "tt7654321")},
        {"empty data", testing::read_fixture("opensubtitles/subtitles_empty.json"), std::nullopt},
        {"no data member", R"({"total_count":0})", std::nullopt},
        {"feature type other than Episode and Movie", answer_with(tvshow), std::nullopt},
        {"only the first result counts", tvshow_then_episode.dump(), std::nullopt},
        {"result without attributes", R"({"data":[{"id":"9"}]})", std::nullopt},
    };
    // One capture spans every case, because none of these answers, even those that give no
    // identity, may be logged as a failure.
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset_routes();
        server.on(SUBTITLES, reply(200, c.body));
        EXPECT_EQ(identify_by_hash(video), c.expected);
    }
    EXPECT_TRUE(failure_lines(log).empty()) << log.joined();
}

TEST_F(OpenSubtitlesLookup, FailuresGiveNullAndOneDebugLineWithoutTheKey) {
    struct Case {
        const char* what;
        Reply reply;
        std::string error_fragment;
    };
    // For HTTP errors the message must contain the status code; for the others only the prefix is
    // checked, because an empty fragment is found in any line.
    const std::vector<Case> cases = {
        {"bad key", reply(401, R"({"message":"You cannot consume this service"})"), "401"},
        {"too many requests", reply(429, R"({"message":"Throttle limit reached"})"), "429"},
        {"bad request, empty body", reply(400, ""), "400"},
        {"broken JSON", reply(200, R"({"data": [{"attributes": )"), ""},
        {"body not UTF-8",
         reply(200,
               "{\"data\":[{\"attributes\":{\"feature_details\":{\"feature_type\":\"Episode\","
               "\"parent_title\":\"\xff\xfe\"}}}]}"),
         ""},
        {"data not an array", reply(200, R"({"data": {"id": "1"}})"), ""},
        {"feature_details not an object", reply(200, R"({"data": [{"attributes": {"feature_details": "Episode"}}]})"),
         ""},
        {"top level not an object", reply(200, "[1, 2]"), ""},
        {"nested 50000 levels deep",
         reply(200, R"({"data":)" + std::string(50000, '[') + std::string(50000, ']') + "}"),
         "nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset_routes();
        server.on(SUBTITLES, c.reply);
        // A fresh capture per case, so it holds only that case's lines.
        LogCapture log;
        EXPECT_EQ(identify_by_hash(video), std::nullopt);
        const auto lines = log.lines();
        // Exactly one line in the whole capture, not just one line that matches failure_lines.
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        EXPECT_EQ(lines[0].rfind("debug: OpenSubtitles hash lookup failed: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.error_fragment), std::string::npos) << lines[0];
        EXPECT_EQ(log.joined().find(KEY), std::string::npos) << log.joined();
    }
}

TEST_F(OpenSubtitlesLookup, KeyEchoedInTheReasonPhraseIsNotLogged) {
    // The response's status line carries the key in its reason phrase, so the error text built
    // from it would contain the key.
    testing::RawHttpServer echo(
        "HTTP/1.1 401 Unknown API key " + KEY +
        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    ScopedEnv to_echo("KELVORA_OPENSUBTITLES_API_ROOT", echo.root() + "/api/v1");
    LogCapture log;
    EXPECT_EQ(identify_by_hash(video), std::nullopt);
    ASSERT_EQ(echo.requests().size(), 1u);
    // The reason phrase is logged with the key replaced by ***.
    EXPECT_EQ(
        failure_lines(log),
        (std::vector<std::string>{"debug: OpenSubtitles hash lookup failed: HTTP Error 401: Unknown API key ***"}));
}

TEST_F(OpenSubtitlesLookup, UnreachableServiceGivesNullAndOneDebugLine) {
    // Nothing listens on this port, so the connection fails and the lookup must end in a single
    // failure line.
    ScopedEnv nowhere("KELVORA_OPENSUBTITLES_API_ROOT",
                      "http://127.0.0.1:" + std::to_string(testing::unused_local_port()) + "/api/v1");
    LogCapture log;
    EXPECT_EQ(identify_by_hash(video), std::nullopt);
    ASSERT_EQ(failure_lines(log).size(), 1u) << log.joined();
    EXPECT_EQ(log.joined().find(KEY), std::string::npos);
}

TEST_F(OpenSubtitlesLookup, AFailedLookupDoesNotStopTheNextFile) {
    // The first lookup gets this 401 and the second gets the 200 registered next.
    server.on(SUBTITLES, reply(401, R"({"message":"You cannot consume this service"})"));
    server.on(SUBTITLES, reply(200, answer_with(episode_details("Doctor Who", 1, 1))));
    const fs::path second = write_pattern(dir.path() / "second.mkv", 131080);

    EXPECT_EQ(identify_by_hash(video), std::nullopt);
    const auto found = identify_by_hash(second);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->show_name, "Doctor Who");
    ASSERT_EQ(server.count(SUBTITLES), 2u);
    // The second request carries the second file's own size and hash, so the earlier failure left
    // nothing behind to block it.
    EXPECT_EQ(server.requests()[1].query, "moviehash=a0601fdf9f610008&moviebytesize=131080");
}

TEST_F(OpenSubtitlesLookup, FollowsARedirectOnlyOnTheSameHost) {
    // The service's own redirect to the canonical form of a query.
    server.on(SUBTITLES,
              reply(301, "", {{"Location", "/api/v1/subtitles?moviebytesize=131072&moviehash=a0601fdf9f610000"}}));
    server.on(SUBTITLES, reply(200, answer_with(episode_details("Doctor Who", 1, 1))));
    const auto found = identify_by_hash(video);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->parent_imdb_id, "tt0436992");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The follow-up request uses the Location's query as written, with its parameters in the new
    // order, and still sends the key.
    EXPECT_EQ(requests[1].query, "moviebytesize=131072&moviehash=a0601fdf9f610000");
    EXPECT_EQ(requests[1].header("Api-Key"), KEY);

    // A redirect elsewhere would carry the key to another host: not followed.
    FakeHttpServer elsewhere;
    elsewhere.on(SUBTITLES, reply(200, answer_with(episode_details("Doctor Who", 1, 1))));
    server.reset_routes();
    // The Location names localhost on the other server's port.
    server.on(SUBTITLES,
              reply(302, "", {{"Location", "http://localhost:" + std::to_string(elsewhere.port()) + SUBTITLES}}));
    LogCapture log;
    EXPECT_EQ(identify_by_hash(video), std::nullopt);
    EXPECT_TRUE(elsewhere.requests().empty());
    // The refused redirect ends in one logged failure and no identity.
    EXPECT_EQ(failure_lines(log).size(), 1u) << log.joined();
}

// Whether the file was opened while `action` ran.
bool opened_during(const fs::path& file, const std::function<void()>& action) {
    // Non-blocking, so the read below returns at once with -1 when no event is queued instead of
    // waiting for one.
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, file.c_str(), IN_OPEN | IN_ACCESS) < 0) {
        ADD_FAILURE() << "inotify unavailable";
        if (fd >= 0) ::close(fd);
        return false;
    }
    action();
    char buffer[4096];
    // Any open or read of the watched file queues an event, so got is positive only if action
    // touched it.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return got > 0;
}

TEST_F(OpenSubtitlesLookup, WithoutAKeyNeitherTheFileNorTheServiceIsTouched) {
    server.on(SUBTITLES, reply(200, answer_with(episode_details("Doctor Who", 1, 1))));
    // Both the empty key and a key made only of white space are stored as empty, as the getter
    // shows.
    for (const char* key : {"", "  \t "}) {
        SCOPED_TRACE(std::string("key '") + key + "'");
        set_opensubtitles_api_key(key);
        EXPECT_EQ(get_opensubtitles_api_key(), "");
        // Not even an open is seen, so the lookup stops before hashing when it has no key.
        EXPECT_FALSE(opened_during(video, [&] { EXPECT_EQ(identify_by_hash(video), std::nullopt); }));
    }
    EXPECT_EQ(server.count(SUBTITLES), 0u);

    // A positive check that the same inotify helper does see an open once a key is set.
    set_opensubtitles_api_key(KEY);  // the same watch sees a lookup with a key
    EXPECT_TRUE(opened_during(video, [&] { EXPECT_TRUE(identify_by_hash(video).has_value()); }));
}

TEST_F(OpenSubtitlesLookup, RequestStartsAreSpacedOnTheClock) {
    // The first lookup gets this 401; later ones get the empty answer.
    server.on(SUBTITLES, reply(401, "{}"));
    server.on(SUBTITLES, reply(200, testing::read_fixture("opensubtitles/subtitles_empty.json")));
    // 131071 bytes is too small to hash, so lookups for this file send nothing.
    const fs::path small = write_pattern(dir.path() / "small.mkv", 131071);

    identify_by_hash(video);  // first lookup: no wait (a failed one still counts as a start)
    EXPECT_TRUE(fake_clock->sleeps().empty());
    identify_by_hash(video);  // at once: waits the whole interval
    identify_by_hash(small);  // no hash: no request, no wait
    fake_clock->advance(0.1);
    identify_by_hash(video);  // 0.1 s after the last start: waits the rest
    fake_clock->advance(0.3);
    identify_by_hash(video);  // interval already over: no wait

    const auto sleeps = fake_clock->sleeps();
    // Only two of the five calls wait: the second call waits the whole 0.25 s; the fourth comes
    // 0.1 s after the last start and waits 0.25 − 0.1 = 0.15 s; the fifth comes 0.3 s after it,
    // past 0.25 s, and waits nothing.
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_NEAR(sleeps[0], 0.25, 1e-9);
    EXPECT_NEAR(sleeps[1], 0.15, 1e-9);
    // Four requests from the four lookups of video; the lookup of small never reaches the server.
    EXPECT_EQ(server.count(SUBTITLES), 4u);
}

}  // namespace
}  // namespace kelvora
