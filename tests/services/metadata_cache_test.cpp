/*
 * Tests the TMDb metadata cache: read-through helpers that call a fake TMDb and store each answer
 * under a key built from the operation and its arguments, lookups that serve or drop entries by
 * expiry, and loading and saving the cache file. Each entry is an object holding the answer under
 * "_data" and an absolute expiry time under "_expires". Tests that store entries set the fake wall
 * clock before the first store, so every expiry is kNow plus the time to live. Loading parses the
 * whole file strictly and gives an empty cache with one warning on any fault; saving writes a
 * one-line form of the live object entries, at most ten thousand of them, and leaves the cache in
 * memory as it was.
 */
#include "kelvora/services/metadata_cache.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "kelvora/services/tmdb_client.h"

#include "fakes/small_tmpfs.h"
#include "fakes/temp_dir.h"
#include "fakes/test_seed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::LogCapture;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScopedFakeClock;
using testing::TempDir;

// Fixed wall-clock time for the fake clock; its fraction shows in saved expiries, e.g. kNow + 100
// is written as 1700000100.25.
constexpr double kNow = 1'700'000'000.25;

// A reply that sets only status and body, leaving the other fields at their defaults.
Reply reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Truncates so each case fully replaces the previous content, and binary so the bytes go to
    // disk unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        // Keeps the warning lines only, without their 9-character "warning: " prefix.
        if (line.starts_with("warning: ")) out.push_back(line.substr(9));
    }
    return out;
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted, so the comparison does not depend on directory order; used to show that a save left
    // no other file beside the cache file.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------------------------
// Read-through against a fake TMDb
// ---------------------------------------------------------------------------------------------

class CachedTmdb : public ::testing::Test {
protected:
    // server_ is declared before root_ and so is built first, which lets root_ use its address;
    // the body runs once all members exist, so clock_ is ready there.
    CachedTmdb() : root_("KELVORA_TMDB_API_ROOT", server_.root() + "/3") {
        clock_->set_wall(kNow);
        set_tmdb_api_key("test-key");
        detail::reset_tmdb_rate_limiter();
    }
    // Clears the key so that it does not reach later tests.
    ~CachedTmdb() override { set_tmdb_api_key(""); }

    FakeHttpServer server_;
    ScopedEnv root_;
    ScopedFakeClock clock_;
};

TEST_F(CachedTmdb, EachOperationStoresItsAnswerUnderItsKeyAndServesRepeatsFromTheCache) {
    const std::string show = testing::read_fixture("tmdb/tv_1399.json");
    const std::string season = testing::read_fixture("tmdb/tv_1399_season_1.json");
    const std::string search = testing::read_fixture("tmdb/search_tv_breaking_bad.json");
    server_.on("/3/tv/1399", reply(200, show));
    server_.on("/3/tv/1399/season/1", reply(200, season));
    server_.on("/3/movie/550", reply(200, show));
    server_.on("/3/search/tv", reply(200, search));
    server_.on("/3/search/movie", reply(200, search));
    const std::string groups = R"({"id": 615, "results": [{"description": "", "episode_count": 129,)"
                               R"( "group_count": 9, "id": "5ad2557a0e0a266c25015a52", "name": "DVD Order",)"
                               R"( "network": null, "type": 3}]})";
    const std::string group = R"({"id": "5ad2557a0e0a266c25015a52", "name": "DVD Order", "type": 3, "groups": [)"
                              R"({"id": "g1", "name": "Volume 1", "order": 1, "episodes": [{"id": 1, "name": "Pilot",)"
                              R"( "order": 0, "season_number": 1, "episode_number": 1, "air_date": "1999-03-28"}]}]})";
    server_.on("/3/tv/615/episode_groups", reply(200, groups));
    server_.on("/3/tv/episode_group/5ad2557a0e0a266c25015a52", reply(200, group));
    // The search helpers are expected to return only the "results" array of the reply, not the
    // whole body.
    const json results = json::parse(search)["results"];

    // One operation: the call, the key its entry must have, the path it asks the server for, its
    // time to live in seconds, and the answer it must return.
    struct Case {
        std::function<json(MetadataCache&)> call;
        std::string key;
        std::string path;
        double ttl;
        json answer;
    };
    // Searches live 604800 seconds and lookups by id 2592000; a year of nullopt or 0 leaves the
    // key's year part empty, and the query is lower-cased, accented letters included, with its
    // blanks kept.
    const Case cases[] = {
        {[](auto& c) { return cached_search_tv("Breaking Bad", std::nullopt, c); },
         "search_tv:breaking bad:", "/3/search/tv", 604800, results},
        {[](auto& c) { return cached_search_tv("Breaking Bad", 0, c); }, "search_tv:breaking bad:", "/3/search/tv",
         604800, results},
        {[](auto& c) { return cached_search_tv("Breaking Bad", 2008, c); }, "search_tv:breaking bad:2008",
         "/3/search/tv", 604800, results},
        {[](auto& c) { return cached_search_movie(" ÉTÉ Straße ", 1999, c); }, "search_movie: été straße :1999",
         "/3/search/movie", 604800, results},
        {[](auto& c) { return cached_get_tv_show(1399, c); }, "tv_show:1399", "/3/tv/1399", 2592000, json::parse(show)},
        {[](auto& c) { return cached_get_tv_season(1399, 1, c); }, "tv_season:1399:1", "/3/tv/1399/season/1", 2592000,
         json::parse(season)},
        {[](auto& c) { return cached_get_movie(550, c); }, "movie:550", "/3/movie/550", 2592000, json::parse(show)},
        {[](auto& c) { return cached_get_tv_episode_groups(615, c); }, "tv_episode_groups:615",
         "/3/tv/615/episode_groups", 2592000, json::parse(groups)},
        {[](auto& c) { return cached_get_tv_episode_group("5ad2557a0e0a266c25015a52", c); },
         "tv_episode_group:5ad2557a0e0a266c25015a52", "/3/tv/episode_group/5ad2557a0e0a266c25015a52", 2592000,
         json::parse(group)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A fresh cache and a cleared server log per case, so the request count belongs to this
        // case.
        server_.clear_log();
        MetadataCache cache;
        EXPECT_EQ(c.call(cache), c.answer);
        EXPECT_EQ(c.call(cache), c.answer);
        // The second call was served from the cache, so only one request reached the server.
        EXPECT_EQ(server_.count(c.path), 1u);
        EXPECT_EQ(cache.keys(), std::vector<std::string>{c.key});
        auto entry = cache.entry(c.key);
        ASSERT_TRUE(entry);
        // The expiry is now plus the time to live, e.g. 1700000000.25 + 604800 = 1700604800.25 for
        // a search.
        EXPECT_EQ((*entry)["_expires"], json(kNow + c.ttl));
        EXPECT_EQ((*entry)["_data"], c.answer);
    }
}

TEST_F(CachedTmdb, SearchKeysFoldCaseButKeepBlanksAndYear) {
    server_.on("/3/search/tv", reply(200, R"({"results": [{"id": 2316}]})"));
    MetadataCache cache;
    cached_search_tv("The Office", std::nullopt, cache);
    cached_search_tv("the office", std::nullopt, cache);   // same entry
    cached_search_tv("the office", 2005, cache);           // own entry
    cached_search_tv(" the office", std::nullopt, cache);  // own entry
    // Keys have the form "search_tv:" + lower-cased query + ":" + year, so only the first two
    // calls share an entry and a leading blank makes its own key.
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"search_tv:the office:", "search_tv:the office:2005",
                                                      "search_tv: the office:"}));
    auto requests = server_.requests();
    // Three requests for four calls: the second was a hit.
    ASSERT_EQ(requests.size(), 3u);
    // The service is asked in the query's own letter case; the API key stays out of the file.
    EXPECT_NE(requests[0].query.find("The"), std::string::npos) << requests[0].query;
    TempDir dir;
    save_cache(dir / "tmdb_cache.json", cache);
    const std::string saved = read_file(dir / "tmdb_cache.json");
    EXPECT_NE(saved.find("search_tv:the office:2005"), std::string::npos);
    EXPECT_EQ(saved.find("test-key"), std::string::npos);
}

// An empty results array is stored like any answer: at kNow + 604799 it is still within the
// 604800-second life and the server is asked once.
TEST_F(CachedTmdb, AnEmptySearchResultIsAHit) {
    server_.on("/3/search/movie", reply(200, R"({"page": 1, "results": [], "total_results": 0})"));
    MetadataCache cache;
    EXPECT_EQ(cached_search_movie("Nothing Here", 2001, cache), json::array());
    clock_->advance(604799);
    EXPECT_EQ(cached_search_movie("nothing here", 2001, cache), json::array());
    EXPECT_EQ(server_.count("/3/search/movie"), 1u);
}

TEST_F(CachedTmdb, AFailedRequestStoresNothingAndIsAskedAgain) {
    server_.on("/3/tv/99", reply(404, R"({"success": false, "status_code": 34})"));
    // Two replies on one path: the test expects the 404 on the first request and this one on the
    // second.
    server_.on("/3/tv/99", reply(200, R"({"id": 99, "name": "Back"})"));
    MetadataCache cache;
    EXPECT_THROW(cached_get_tv_show(99, cache), TMDbError);
    // The error is thrown before anything is stored, so the next call asks again.
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cached_get_tv_show(99, cache)["name"], "Back");
    EXPECT_EQ(server_.count("/3/tv/99"), 2u);
}

TEST_F(CachedTmdb, AnExpiredEntryIsFetchedAgainAndItsReplacementGoesToTheEnd) {
    server_.on("/3/tv/1", reply(200, R"({"id": 1, "name": "New"})"));
    MetadataCache cache;
    // The arguments are the key, the answer and the time to live; tv_show:1 expires at kNow + 10,
    // between two entries that outlive it.
    _cache_set(cache, "a", json::array(), 100);
    _cache_set(cache, "tv_show:1", json{{"id", 1}, {"name", "Old"}}, 10);
    _cache_set(cache, "b", json::array(), 100);
    clock_->advance(10);  // expires == now: still served
    EXPECT_EQ(cached_get_tv_show(1, cache)["name"], "Old");
    // Now half a second past the expiry, so the lookup drops the old entry, fetches again and
    // stores the new answer at the end of the order.
    clock_->advance(0.5);
    EXPECT_EQ(cached_get_tv_show(1, cache)["name"], "New");
    EXPECT_EQ(server_.count("/3/tv/1"), 1u);
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "b", "tv_show:1"}));
}

// ---------------------------------------------------------------------------------------------
// Lookup
// ---------------------------------------------------------------------------------------------

TEST(CacheLookup, ServesLiveObjectsRemovesExpiredOnesAndLeavesOddEntries) {
    // An entry is served only when it is an object with "_data" and a numeric "_expires" not
    // before now; an object whose expiry is past, missing or not a number is removed, while one
    // without "_data", or an entry that is no object, is left in place and the lookup gives null.
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    struct Case {
        const char* name;
        json entry;
        json expected;
        bool stays;
    };
    const Case cases[] = {
        {"live", {{"_data", {1}}, {"_expires", kNow + 1}}, {1}, true},
        {"expires now", {{"_data", {1}}, {"_expires", kNow}}, {1}, true},
        {"integer expiry", {{"_data", "x"}, {"_expires", 1'800'000'000}}, "x", true},
        {"expired", {{"_data", {1}}, {"_expires", kNow - 0.5}}, nullptr, false},
        {"no expiry", {{"_data", {1}}}, nullptr, false},
        {"text expiry", {{"_data", {1}}, {"_expires", "never"}}, nullptr, false},
        {"no data", {{"_expires", kNow + 1}}, nullptr, true},
        {"not an object", json::array({1, 2}), nullptr, true},
        {"a text", "text", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetadataCache cache;
        cache.set_entry("k", c.entry);
        EXPECT_EQ(_cache_get(cache, "k"), c.expected);
        EXPECT_EQ(cache.contains("k"), c.stays);
        EXPECT_EQ(_cache_get(cache, "other"), nullptr);
    }
}

TEST(CacheLookup, StoreReplacesInPlaceAndManyRemovalsKeepOrderAndIndex) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    MetadataCache cache;
    // k0, k3, k6 and so on live 100 seconds and the rest 10, so after 50 seconds only the
    // multiples of three are live.
    for (int i = 0; i < 300; ++i) _cache_set(cache, "k" + std::to_string(i), i, i % 3 == 0 ? 100 : 10);
    // k1 now lives 100 seconds too, and keeps its place in the order.
    _cache_set(cache, "k1", "again", 100);  // replaced where it stands
    clock->advance(50);
    // Each lookup of an expired key removes it, so after this loop only the live keys remain, in
    // their first order.
    for (int i = 0; i < 300; ++i) {
        json expected = i == 1 ? json("again") : i % 3 == 0 ? json(i) : json();
        ASSERT_EQ(_cache_get(cache, "k" + std::to_string(i)), expected) << i;
    }
    std::vector<std::string> expected_keys;
    for (int i = 0; i < 300; ++i) {
        if (i == 1 || i % 3 == 0) expected_keys.push_back("k" + std::to_string(i));
    }
    EXPECT_EQ(cache.keys(), expected_keys);
    // k2 was removed by its lookup, so storing it again adds it at the end.
    _cache_set(cache, "k2", "new", 100);
    EXPECT_EQ(cache.keys().back(), "k2");
    // After those removals, a lookup still finds k3 and its value.
    EXPECT_EQ(_cache_get(cache, "k3"), 3);

    MetadataCache copy = cache;  // a plain value: the copy does not follow the original
    cache.clear();
    EXPECT_EQ(_cache_get(copy, "k2"), "new");
    EXPECT_FALSE(cache.contains("k2"));
}

// ---------------------------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------------------------

TEST(CacheLoad, UnusableFilesGiveAnEmptyCacheAndOnlyBrokenOnesAWarning) {
    // A file that parses to something other than an object gives an empty cache without a warning;
    // a file that does not parse, an empty one included, gives an empty cache and exactly one
    // warning.
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool warns;
    };
    // A far-future expiry, so the entry would be live if its file loaded; the truncated case cuts
    // it after 20 characters.
    const std::string entry = R"({"_data": [1], "_expires": 9999999999.5})";
    const Case cases[] = {
        {"array", "[1, 2]", false},
        {"empty array", " [] ", false},
        {"number", "42", false},
        {"text", "\"cache\"", false},
        {"empty file", "", true},
        {"white space", " \n", true},
        {"truncated", R"({"k": )" + entry.substr(0, 20), true},
        {"unclosed", R"({"k": )" + entry, true},
        {"extra data", R"({"k": )" + entry + "} {}", true},
        {"trailing comma", R"({"k": )" + entry + ",}", true},
        {"single quotes", "{'k': 1}", true},
        {"leading zero", R"({"k": 01})", true},
        {"bare fraction point", R"({"k": 1.})", true},
        {"NaN", R"({"k": NaN})", true},
        {"bad literal", R"({"k": tru})", true},
        {"bad escape", R"({"k": "\x"})", true},
        {"lone surrogate escape", R"({"k": "\ud83d"})", true},
        {"control character", "{\"k\": \"a\tb\"}", true},
        {"invalid byte in a string", "{\"k\": \"caf\xe9\"}", true},
        {"invalid byte in a key", "{\"\xff\": 1}", true},
        {"overlong encoding", "{\"k\": \"\xc0\xaf\"}", true},
        {"encoded surrogate", "{\"k\": \"\xed\xa0\x80\"}", true},
        {"cut sequence at the end", "{\"k\": \"\xe2\x82", true},
        {"byte order mark", "\xef\xbb\xbf{}", true},
        {"deep nesting", "{\"k\": " + std::string(100000, '[') + std::string(100000, ']') + "}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir / "tmdb_cache.json";
        write_file(file, c.content);
        LogCapture log;
        MetadataCache cache = load_cache(file);
        EXPECT_TRUE(cache.empty());
        auto lines = warnings(log);
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("Cache load failed: ")) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    LogCapture log;
    // A missing file is silent, but a folder at the path cannot be read and warns once.
    EXPECT_TRUE(load_cache(dir / "missing.json").empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(load_cache(dir.path()).empty());  // a folder cannot be read
    auto lines = warnings(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Cache load failed: ")) << lines[0];
}

TEST(CacheLoad, AFifoAtTheCachePathNeitherBlocksNorIsReplaced) {
    TempDir dir;
    const fs::path fifo = dir / "tmdb_cache.json";
    // A FIFO at the cache path and a link to it; opening a FIFO for reading blocks until a writer
    // appears, so the test would hang if the load opened it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path link = dir / "linked_cache.json";
    fs::create_symlink(fifo, link);

    for (const fs::path& path : {fifo, link}) {
        SCOPED_TRACE(path.filename().string());
        LogCapture log;
        EXPECT_TRUE(load_cache(path).empty());
        MetadataCache cache;
        _cache_set(cache, "tv_show:1", json::object(), 60);
        save_cache(path, cache);
        // Both load and save refuse the path with the same reason, for the link as for the FIFO
        // itself.
        EXPECT_EQ(warnings(log),
                  (std::vector<std::string>{"Cache load failed: " + path.string() + ": Not a regular file",
                                            "Cache save failed: " + path.string() + ": Not a regular file"}));
        // The save replaced neither the FIFO nor the link.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
    // Nothing was left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The same faults deep inside an entry's answer, where the entry is checked as one piece, and
// entries that are well formed in every odd way a hand-edited file may have.
TEST(CacheLoad, FaultsDeepInsideAnEntryGiveTheWarningAndOddButValidEntriesLoad) {
    TempDir dir;
    // Puts the data inside the answer of entry "k", between the expired entry "a" and the
    // non-object entry "z".
    const auto in_entry = [](const std::string& data) {
        return R"({"a": {"_data": [], "_expires": 1}, "k": {"_data": {"x": [1, )" + data +
               R"(]}, "_expires": 9999999999.5}, "z": 0})";
    };
    struct Case {
        const char* name;
        std::string content;
        bool loads;
    };
    // A fault anywhere in one entry's answer makes the whole load fail; the last two cases are
    // valid and must load.
    const Case cases[] = {
        {"control character", in_entry("\"a\tb\""), false},
        {"bad escape", in_entry(R"("\x")"), false},
        {"lone surrogate escape", in_entry(R"("\ud83d")"), false},
        {"invalid byte", in_entry("\"caf\xe9\""), false},
        {"invalid byte in a name", in_entry("{\"\xff\": 1}"), false},
        {"leading zero", in_entry("01"), false},
        {"bad literal", in_entry("nul"), false},
        {"missing comma", in_entry("1 2"), false},
        {"missing colon", in_entry(R"({"y" 1})"), false},
        {"brackets crossed", in_entry(R"({"y": [1}])"), false},
        {"unclosed string", in_entry(R"("abc)"), false},
        {"deep nesting", in_entry(std::string(600, '[') + std::string(600, ']')), false},
        {"escapes and white space", in_entry("\"\\/\\u00E9\\\"\", { \"y\" :\n[ ] } ,-0, 1E2, true, null"), true},
        {"brackets inside strings", in_entry(R"("]}", "{[\"")"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "tmdb_cache.json", c.content);
        LogCapture log;
        MetadataCache cache = load_cache(dir / "tmdb_cache.json");
        if (c.loads) {
            EXPECT_TRUE(warnings(log).empty());
            // All three keys load, "a" and "z" included, as loading does not examine entries.
            EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "k", "z"}));
            const json whole = json::parse(c.content);
            EXPECT_EQ(cache.entry("k"), whole["k"]);
            EXPECT_EQ(_cache_get(cache, "k"), whole["k"]["_data"]);
            // Saved in the one-line form, without the expired entry "a" and the odd entry "z".
            save_cache(dir / "out.json", cache);
            // json_text::cache writes the one-line form, so the saved file is that form of entry
            // "k" alone.
            EXPECT_EQ(read_file(dir / "out.json"), json_text::cache(json{{"k", whole["k"]}}));
        } else {
            EXPECT_TRUE(cache.empty());
            const auto lines = warnings(log);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("Cache load failed: ")) << lines[0];
        }
    }
}

// The warning names the file, what is wrong and where: line and column (in bytes) of the fault,
// at the top level, inside an entry and deep inside its answer.
TEST(CacheLoad, TheWarningSaysWhatIsWrongAndWhere) {
    TempDir dir;
    const fs::path file = dir / "tmdb_cache.json";
    const struct {
        std::string content;
        std::string says;
    } cases[] = {
        {"", "expected a value at line 1 column 1"},
        {R"({"k": })", "expected a value at line 1 column 7"},
        {"{\n  \"a\": 1\n  \"b\": 2\n}", "expected ',' or '}' after a member at line 3 column 3"},
        {"{\"a\": 1,\n k: 2}", "expected a member name in double quotes at line 2 column 2"},
        {R"({"k": {"_data" [1]}})", "expected ':' after a member name at line 1 column 16"},
        {R"({"k": {"_data": [1 2], "_expires": 1}})", "expected ',' or ']' after an element at line 1 column 20"},
        {"{\"k\": {\"_data\": \"caf\xe9\"}}", "bytes that are not UTF-8 at line 1 column 21"},
        {R"({"k": {"_data": "abc}})", "string not closed at line 1 column 17"},
        {R"({"k": 1.})", "expected digits after the decimal point at line 1 column 9"},
        {"{}\n{}", "more text after the JSON value at line 2 column 1"},
        {"{\"k\": " + std::string(600, '[') + std::string(600, ']') + "}",
         "arrays and objects nested more than 512 levels deep at line 1 column 518"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        write_file(file, c.content);
        LogCapture log;
        EXPECT_TRUE(load_cache(file).empty());
        EXPECT_EQ(warnings(log), std::vector<std::string>{"Cache load failed: " + file.string() + ": " + c.says});
    }
}

TEST(CacheLoad, KeepsEntriesUnexaminedInFileOrder) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    fs::path file = dir / "tmdb_cache.json";
    // A duplicate key keeps its first place and its last value; escaped keys are decoded.
    write_file(file,
               "{\n  \"b\": 1,\n  \"search_tv:\\u00e9t\\u00e9 \\\"x\\\"\\ud83c\\udfac:\": "
               "{\"_data\": [\"\\u00e9\"], \"_expires\": 1e10},\n"
               "  \"old\": {\"_data\": 2, \"_expires\": 5},\n"
               "  \"b\": {\"_expires\": 2e9, \"_data\": {\"x\": [3, 4.5, null, true, {}]}}\n}\n");
    MetadataCache cache = load_cache(file);
    const std::string decoded = "search_tv:été \"x\"🎬:";
    // The duplicate key "b" keeps its first place and its last value, and the escaped key is
    // decoded.
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"b", decoded, "old"}));
    EXPECT_EQ(_cache_get(cache, "b"), json::parse(R"({"x": [3, 4.5, null, true, {}]})"));
    EXPECT_EQ(_cache_get(cache, decoded), json::array({"é"}));
    // "old" expired at 5 seconds, but loading keeps it until a lookup removes it.
    EXPECT_TRUE(cache.contains("old"));  // expired, but only a lookup removes it
    EXPECT_EQ(_cache_get(cache, "old"), nullptr);
    EXPECT_FALSE(cache.contains("old"));
}

// ---------------------------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------------------------

TEST(CacheSave, WritesTheOneLineFormAndLeavesTheCacheAlone) {
    // The expected file has ", " and ": " separators, no line break, raw non-ASCII letters, an
    // escaped control character and an unescaped slash.
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    MetadataCache cache;
    _cache_set(cache, "movie:1", json::parse(R"({"title": "Amélie \"Le\"\n", "vote": 7.8, "n": -3, "c": "\u0001/"})"),
               2592000);
    _cache_set(cache, "search_tv:ünï:", json::array(), 604800);
    // Expires exactly now, and the save leaves it out, as it does the non-object "odd".
    cache.set_entry("gone", json{{"_data", 1}, {"_expires", kNow}});
    cache.set_entry("odd", json::array({1}));
    save_cache(dir / "tmdb_cache.json", cache);
    // Expiries are kNow plus the time to live: 1700000000.25 + 2592000 = 1702592000.25.
    EXPECT_EQ(read_file(dir / "tmdb_cache.json"),
              R"({"movie:1": {"_data": {"title": "Amélie \"Le\"\n", "vote": 7.8, "n": -3, "c": "\u0001/"}, )"
              R"("_expires": 1702592000.25}, "search_tv:ünï:": {"_data": [], "_expires": 1700604800.25}})");
    // The save did not change the cache: the dropped entries are still in memory, in their order.
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"movie:1", "search_tv:ünï:", "gone", "odd"}));
    // Only the cache file is in the folder, so no other file was left behind.
    EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"tmdb_cache.json"});
}

TEST(CacheSave, WritesFractionsInTheirShortestForm) {
    ScopedFakeClock clock;
    TempDir dir;
    struct Case {
        double value;
        const char* text;  // its shortest round-trip form
    };
    // Numbers are written in their shortest round-trip form: whole values get ".0", exponents have
    // a sign and at least two digits, and the exponent form starts at 1e16 and below 0.0001.
    const Case cases[] = {
        {1799930199.81487, "1799930199.81487"},  // a longer but exact text was once written here
        {0.1 + 0.2, "0.30000000000000004"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {2.5e-7, "2.5e-07"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1.5e300, "1.5e+300"},
    };
    // Set before the stores, so each expiry is kNow + 100 = 1700000100.25.
    clock->set_wall(kNow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MetadataCache cache;
        _cache_set(cache, "k", json::array({c.value}), 100);
        save_cache(dir / "c.json", cache);
        EXPECT_EQ(read_file(dir / "c.json"),
                  std::string(R"({"k": {"_data": [)") + c.text + R"(], "_expires": 1700000100.25}})");
    }
}

// A loaded entry is written back as it came when its text already has the file's form, and is
// rewritten when it does not: either way the file equals what a parse-and-write would give.
TEST(CacheSave, RewritesEntriesNotInTheOneLineForm) {
    // Each value is loaded as entry "k" and saved, and the file must equal the one-line form of
    // the parsed input, whether the entry was copied as it came or rewritten.
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    // Hundreds of replacing saves: on tmpfs when there is one, as ext4 starts a write-back at
    // each replacement.
    std::error_code ec;
    // Uses /dev/shm when it exists as a folder, else the system temporary folder.
    TempDir dir(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path());
    const char* values[] = {
        R"([1, 2, {"a": "b"}])",         // already in form
        R"([1,2])",                      // no blanks
        "[1,  2]",                       // two blanks
        "{\n  \"a\" : 1\n}",             // pretty
        "[ ]",                           // blank inside empty brackets
        R"("a\/b")",                     // escaped slash
        R"("\u00e9\u00E9")",             // escaped non-ASCII
        R"("\ud83c\udfac")",             // escaped pair
        R"("\u001F\u001f\u0008\b")",     // upper-case hex, a control with a short form
        R"("tab\t\u0000")",              // in form
        R"("\u007f")",                   // written as the raw character
        "\"\xc3\xa9\xf0\x9f\x8e\xac\"",  // raw non-ASCII is the form
        "-0",
        "0",
        "-12",
        "12345678901234567",
        "7.80",
        "7.8",
        "5.0",
        "5.00",
        "-0.0",
        "0.5",
        "100.0",
        "1E2",
        "1e2",
        "1.5e3",
        "2e-5",
        "1e-05",
        "0.0001",
        "0.00001",
        "0.30000000000000004",
        "0.3000000000000000444",
        "1234567890123456.0",
        "123456789012345.0",
        "1e15",
        "1e+16",
        "1e16",
        "1.7976931348623157e308",
        "1734567890.123456",
        "1734567890.1234567",
        "1734567890.12345670",
        R"({"x": 1, "x": 2})",
    };
    std::vector<std::string> entries;
    // Each value becomes the "_data" of an entry with a fixed live expiry.
    for (const char* v : values) entries.push_back(std::string(R"({"_data": )") + v + R"(, "_expires": 1800000000.5})");
    // Doubles printed with 17 digits (rarely their shortest form) and in their shortest form.
    const testing::TestSeed seed;
    std::mt19937_64 random(seed.value());
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 200; ++i) {
        // Dividing by 2 to the power i % 20 spreads the values over smaller magnitudes.
        double d = any(random) / static_cast<double>(1 << (i % 20));
        char buffer[64];
        // Seventeen significant digits always read back as the same double, but are often longer
        // than its shortest form.
        std::snprintf(buffer, sizeof buffer, "%.17g", d);
        for (std::string v : {std::string(buffer), json_text::cache(json(d))}) {
            entries.push_back(R"({"_data": [)" + v + R"(], "_expires": 1800000000.5})");
        }
    }
    // Oddities at the entry level: a duplicate "_data", blanks around the signs, a comma without a
    // blank, and other member order with an extra member.
    entries.push_back(R"({"_data": 1, "_data": 2, "_expires": 1800000000.5})");
    entries.push_back(R"({ "_data" : 1 , "_expires" : 1800000000.5 })");
    entries.push_back(R"({"_data": 1,"_expires": 1800000000.5})");
    entries.push_back(R"({"_expires": 1800000000.5, "_data": 1, "x": "y"})");

    for (const auto& entry : entries) {
        SCOPED_TRACE(entry);
        const std::string file_text = "{\"k\": " + entry + "}";
        write_file(dir / "in.json", file_text);
        // The loaded cache is saved straight away, so the output reflects the load alone.
        save_cache(dir / "out.json", load_cache(dir / "in.json"));
        const std::string written = read_file(dir / "out.json");
        EXPECT_EQ(written, json_text::cache(json::parse(file_text)));
        // Written again, from a file in form, the text does not change.
        save_cache(dir / "again.json", load_cache(dir / "out.json"));
        EXPECT_EQ(read_file(dir / "again.json"), written);
    }

    // An entry in form goes back as its own text: an integer too long for a 64-bit value keeps
    // every digit, as a parse into doubles would not.
    const std::string exact = R"({"k": {"_data": [123456789012345678901234567890], "_expires": 1800000000.5}})";
    write_file(dir / "in.json", exact);
    save_cache(dir / "out.json", load_cache(dir / "in.json"));
    // This entry is already in form, so it is written back byte for byte, all thirty digits kept.
    EXPECT_EQ(read_file(dir / "out.json"), exact);
}

TEST(CacheSave, KeepsOnlyLiveObjectEntries) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    fs::path file = dir / "tmdb_cache.json";
    // Live relative to kNow: "live" expires after now, "now" exactly at now, "past" long ago.
    write_file(file,
               R"({"live": {"_data": 1, "_expires": 1700000000.5}, "now": {"_data": 2, "_expires": 1700000000.25},)"
               R"( "past": {"_data": 3, "_expires": 1}, "none": {"_data": 4}, "text": {"_data": 5, "_expires": "x"},)"
               R"( "array": [1], "number": 7, "no data": {"_expires": 1700000001}})");
    MetadataCache cache = load_cache(file);
    save_cache(file, cache);
    // Only "live" and "no data" are written: the save keeps object entries whose numeric expiry
    // lies after now, even without "_data", and drops an expiry equal to now.
    EXPECT_EQ(read_file(file),
              R"({"live": {"_data": 1, "_expires": 1700000000.5}, "no data": {"_expires": 1700000001}})");
    // All eight entries stay in memory.
    EXPECT_EQ(cache.size(), 8u);  // memory keeps them until a lookup meets them
}

TEST(CacheSave, KeepsTheTenThousandThatExpireLast) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    MetadataCache cache;
    // 10,001 live entries: expiries fall with i except for a run of ties, which keep their order.
    for (int i = 0; i <= 10000; ++i) {
        // For i below 5000 the expiry falls as i grows, so k0 expires last; from 5000 on all share
        // a 10-second life.
        double ttl = i < 5000 ? 20000.0 - i : 10.0;
        _cache_set(cache, "k" + std::to_string(i), i, ttl);
    }
    save_cache(dir / "c.json", cache);
    json saved = json::parse(read_file(dir / "c.json"));
    // Of the 10,001 live entries, 10,000 are written: all of the first 5000 and the first 5000 of
    // the 5001 tied ones.
    ASSERT_EQ(saved.size(), 10000u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "k0");
    EXPECT_EQ(keys[4999], "k4999");
    EXPECT_EQ(keys[5000], "k5000");
    EXPECT_EQ(keys.back(), "k9999");
    // Among the ties the last one stored is dropped, so k10000 is missing.
    EXPECT_FALSE(saved.contains("k10000"));
    // The cap applies to the file only: the cache still holds every entry.
    EXPECT_EQ(cache.size(), 10001u);
}

TEST(CacheSave, AFailedSaveWarnsAndLeavesThePreviousFile) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    MetadataCache cache;
    _cache_set(cache, "k", "value", 100);

    {
        LogCapture log;
        // The parent folder does not exist: one warning, nothing created, and the cache still
        // serves the entry.
        save_cache(dir / "missing" / "tmdb_cache.json", cache);
        auto lines = warnings(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Cache save failed: ")) << lines[0];
        EXPECT_TRUE(folder_listing(dir.path()).empty());
        EXPECT_EQ(_cache_get(cache, "k"), "value");
    }
    {
        fs::create_directory(dir / "a folder");
        LogCapture log;
        // A folder at the path cannot be replaced: one warning, and the folder stays alone in dir.
        save_cache(dir / "a folder", cache);
        EXPECT_EQ(warnings(log).size(), 1u);
        EXPECT_EQ(folder_listing(dir.path()), std::vector<std::string>{"a folder"});
    }
}

TEST(CacheSave, AFullDiskLeavesThePreviousFileWhole) {
    TempDir dir;
    fs::path mount_point = dir / "small";
    // A 256 KiB tmpfs; the test is skipped when it cannot be mounted.
    testing::SmallTmpfs tmpfs(mount_point, "256k");
    if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.why();

    ScopedFakeClock clock;
    clock->set_wall(kNow);
    MetadataCache cache;
    _cache_set(cache, "small", "value", 100);
    fs::path file = mount_point / "tmdb_cache.json";
    save_cache(file, cache);
    const std::string previous = read_file(file);
    ASSERT_FALSE(previous.empty());

    // A 400 KiB answer, larger than the whole mount, so the next save cannot fit.
    _cache_set(cache, "big", std::string(400 * 1024, 'x'), 100);
    LogCapture log;
    save_cache(file, cache);
    auto lines = warnings(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Cache save failed: ")) << lines[0];
    // The old file is kept byte for byte and no partial file is left beside it.
    EXPECT_EQ(read_file(file), previous);
    EXPECT_EQ(folder_listing(mount_point), std::vector<std::string>{"tmdb_cache.json"});
}

TEST(CacheSave, LoadedEntriesOutliveTheirFileAndALinkStaysALink) {
    ScopedFakeClock clock;
    clock->set_wall(kNow);
    TempDir dir;
    fs::path real = dir / "real.json";
    fs::path link = dir / "tmdb_cache.json";
    MetadataCache first;
    const json season = json::parse(testing::read_fixture("tmdb/tv_1399_season_1.json"));
    _cache_set(first, "tv_season:1399:1", season, 1000);
    _cache_set(first, "tv_show:1399", json::parse(testing::read_fixture("tmdb/tv_1399.json")), 1000);
    save_cache(real, first);
    // A relative link named as the cache file, pointing at real.json.
    fs::create_symlink("real.json", link);

    MetadataCache cache = load_cache(link);
    _cache_set(cache, "tv_show:1399", "replaced", 1000);
    // Saving through the link leaves it a link.
    save_cache(link, cache);  // replaces the file the loaded entries came from
    EXPECT_TRUE(fs::is_symlink(link));
    // Removing the file the entries came from does not touch them: the loaded cache still serves
    // the season in full.
    fs::remove(real);
    EXPECT_TRUE(_cache_get(cache, "tv_season:1399:1") == season);
    save_cache(dir / "again.json", cache);
    // Saved and loaded again, the entries keep their values, the replaced one included.
    MetadataCache reloaded = load_cache(dir / "again.json");
    EXPECT_TRUE(_cache_get(reloaded, "tv_season:1399:1") == season);
    EXPECT_EQ(_cache_get(reloaded, "tv_show:1399"), "replaced");
}

}  // namespace
}  // namespace kelvora
