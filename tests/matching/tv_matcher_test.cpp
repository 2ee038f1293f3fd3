/*
 * Checks how TV and movie search results are scored, how a year is read from a date, and the whole
 * TV auto-match flow against a fake TMDb server. The scoring cases call detail::score_result
 * directly with TV_SCORING or MOVIE_SCORING, and check the ranked order from _score_search_results
 * and _score_movie_results. The flow cases create real files in a temporary tree and run
 * auto_match_tv through match(). They then assert on the returned MatchResult list and on the
 * exact progress lines reported. Each flow test builds its own FakeTmdb and MetadataCache, and a
 * test that changes the fake's data midway uses a new cache so that earlier answers are not
 * reused.
 */
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/matching/search_scoring.h"
#include "kelvora/services/metadata_cache.h"

#include "fakes/fake_tmdb.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

// Creates files below a temporary folder that lives as long as the tree. Each file holds the
// single byte "x", so the tests depend only on file names and folders.
class TempTree {
public:
    // Makes any missing parent folders first so nested names such as "Show/Season 1/part a.mkv"
    // work, then returns the full path.
    fs::path file(const std::string& relative) {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }
    const fs::path& root() const { return root_; }

private:
    testing::TempDir tmp_;
    // Initialised from tmp_, which is declared first and so is constructed first. Swapping the two
    // declarations would read the path of a TempDir that does not exist yet.
    fs::path root_ = tmp_.path();
};

struct MatchRun {
    std::vector<MatchResult> results;
    std::vector<std::string> lines;
};

// Runs the matcher with a callback that appends each progress line to the run in order. An empty
// CancelCheck is passed when the test gives none.
MatchRun match(const std::vector<fs::path>& files, MetadataCache& cache, CancelCheck cancel = {}) {
    MatchRun run;
    run.results = auto_match_tv(
        files, cache, [&](const std::string& line) { run.lines.push_back(line); }, cancel);
    return run;
}

// True only for a line equal in full to the expected text, including its two leading spaces.
bool has_line(const MatchRun& run, const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
}

// Uses forward slashes so that expected paths compare equal on every platform.
std::string generic(const fs::path& p) { return p.generic_string(); }

// With query year 2005, a wrong year and a missing date both score 60, while the matching year
// with popularity 900 scores 345. The ranking must put id 3 first and keep ids 1 and 2 in input
// order, so equal scores are sorted stably.
TEST(TvScoring, YearDominatesAndPopularityIsCapped) {
    json results = json::parse(R"([
        {"id": 1, "name": "Doctor Who", "first_air_date": "1963-11-23", "popularity": 0},
        {"id": 2, "name": "Doctor Who", "popularity": 0},
        {"id": 3, "name": "Doctor Who", "first_air_date": "2005-03-26", "popularity": 900}
    ])");
    EXPECT_DOUBLE_EQ(detail::score_result("Doctor Who", results[0], 2005, detail::TV_SCORING), 60);
    EXPECT_DOUBLE_EQ(detail::score_result("Doctor Who", results[1], 2005, detail::TV_SCORING), 60);
    EXPECT_DOUBLE_EQ(detail::score_result("Doctor Who", results[2], 2005, detail::TV_SCORING), 345);
    json ranked = _score_search_results("Doctor Who", results, 2005);
    EXPECT_EQ(ranked[0]["id"], 3);
    EXPECT_EQ(ranked[1]["id"], 1);  // equal scores keep the service's order
    EXPECT_EQ(ranked[2]["id"], 2);
}

TEST(TvScoring, NameTermsAndMissingMembers) {
    struct Case {
        const char* query;
        json result;
        double score;
    };
    // The cases fit a word term of 40 times the share of query words found in the name: 40 for all
    // words, 20 for one of two, 40/3 for one of three and nothing when there is no name.
    const Case cases[] = {
        {"The Office", json::parse(R"({"name": "the office "})"), 140},           // exact after trim + all words
        {"Office", json::parse(R"({"name": "The Office"})"), 50 + 20},            // query inside name, 1 of 2 words
        {"The Office US", json::parse(R"({"name": "Office"})"), 30 + 40.0 / 3},   // name inside query
        {"Lost", json::parse(R"({"id": 4})"), 30},                                // no name: inside every query
        {"Lost", json::parse(R"({"name": "Lost", "popularity": "high"})"), 140},  // wrong type counts as 0
    };
    for (const auto& c : cases)
        EXPECT_NEAR(detail::score_result(c.query, c.result, std::nullopt, detail::TV_SCORING), c.score, 1e-9)
            << c.query;
}

// A release in the query year with popularity 30 beats one nine years off with popularity 2000
// (160.3 against 150). A one-year miss also outweighs a popularity of 1000, and a result without a
// date gets the exact-title score of 140.
TEST(MovieScoring, ExamplesOfYearAndPopularity) {
    json heat = json::parse(R"([
        {"id": 1, "title": "Heat", "release_date": "1986-01-01", "popularity": 2000},
        {"id": 2, "title": "Heat", "release_date": "1995-12-15", "popularity": 30}
    ])");
    EXPECT_NEAR(detail::score_result("heat", heat[1], 1995, detail::MOVIE_SCORING), 160.3, 1e-9);
    EXPECT_NEAR(detail::score_result("heat", heat[0], 1995, detail::MOVIE_SCORING), 150, 1e-9);
    EXPECT_EQ(_score_movie_results("heat", heat, 1995)[0]["id"], 2);

    json tie = json::parse(R"([
        {"id": 7, "title": "Heat", "release_date": "1995-01-01", "popularity": 0},
        {"id": 8, "title": "Heat", "release_date": "1996-01-01", "popularity": 1000}
    ])");
    EXPECT_EQ(_score_movie_results("heat", tie, 1995)[0]["id"], 7);
    json undated = json::parse(R"({"title": "Heat"})");
    EXPECT_NEAR(detail::score_result("heat", undated, 1995, detail::MOVIE_SCORING), 140, 1e-9);
}

TEST(ExtractYearFromDate, Table) {
    struct Case {
        const char* text;
        std::optional<int> year;
    };
    // A year is read only from four leading digits: "200" is too short and "20a8" contains a
    // letter, while a bare "1999" is accepted.
    for (auto c : {Case{"2008-01-20", 2008}, Case{"", std::nullopt}, Case{"200", std::nullopt},
                   Case{"20a8-01-01", std::nullopt}, Case{"1999", 1999}})
        EXPECT_EQ(_extract_year_from_date(c.text), c.year) << c.text;
}

// Two files share a name, one with a year and one without. The bare key is folded into the only
// year key, and the pair is searched once under the title with its year.
TEST(AutoMatchTv, GroupsMergeBareKeyIntoItsOnlyYearKey) {
    FakeTmdb tmdb;
    tmdb.add_show(2316, "The Office", "2005-03-24");
    tmdb.add_season(2316, 1, 1, 6);
    tmdb.tv_search("The Office (2005)", {2316});
    TempTree tree;
    auto a = tree.file("a/The Office (2005) S01E01.mkv");
    auto b = tree.file("b/The Office S01E02.mkv");
    MetadataCache cache;
    MatchRun run = match({a, b}, cache);
    EXPECT_TRUE(has_line(run, "  Merged the office into the office|2005"));
    EXPECT_TRUE(has_line(run, "  Group 'the office|2005': 2 file(s)"));
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_TRUE(run.results[0].matched);
    EXPECT_TRUE(run.results[1].matched);
    EXPECT_EQ(generic(run.results[1].new_path), "The Office (2005)/Season 01/The Office - S01E02 - Title 2.mkv");
    EXPECT_EQ(tmdb.searched(), (std::vector<std::string>{"The Office (2005)"}));
}

// With two different year keys the bare key cannot be assigned to either, so it stays its own
// group. A name that is only a four-digit number also gets that number as its year. The fake has
// no shows, so every file ends unmatched.
TEST(AutoMatchTv, BareKeyStaysBesideTwoYearKeysAndNumericNameUsesItsYear) {
    FakeTmdb tmdb;
    TempTree tree;
    auto a = tree.file("The Office 2005 S01E01.mkv");
    auto b = tree.file("The Office 2001 S01E01.mkv");
    auto c = tree.file("The Office S01E03.mkv");
    auto d = tree.file("1923 S01E01.mkv");
    MetadataCache cache;
    MatchRun run = match({a, b, c, d}, cache);
    EXPECT_TRUE(has_line(run, "  Group 'the office|2005': 1 file(s)"));
    EXPECT_TRUE(has_line(run, "  Group 'the office|2001': 1 file(s)"));
    EXPECT_TRUE(has_line(run, "  Group 'the office': 1 file(s)"));
    EXPECT_TRUE(has_line(run, "  Group '1923|1923': 1 file(s)"));
    ASSERT_EQ(run.results.size(), 4u);
    for (const auto& r : run.results) EXPECT_FALSE(r.matched);  // nothing found: every file stays, unmatched
}

// Candidates are tried in ranked order. Show 12's season 1 has three episodes and so matches both
// files, which ends the trial after it.
TEST(AutoMatchTv, FirstCandidateKeptOnTieAndTrialStopsWhenAllMatch) {
    FakeTmdb tmdb;
    tmdb.add_show(10, "Show", "2010-01-01", 50);
    tmdb.add_season(10, 1, 1, 1);
    tmdb.add_show(11, "Show", "2012-01-01", 10);
    tmdb.add_season(11, 1, 1, 1);
    tmdb.add_show(12, "Show", "2014-01-01", 5);
    tmdb.add_season(12, 1, 1, 3);
    tmdb.tv_search("Show", {10, 11, 12});
    TempTree tree;
    auto e1 = tree.file("Show.S01E01.mkv");
    auto e2 = tree.file("Show.S01E02.mkv");
    MetadataCache cache;
    MatchRun run = match({e1, e2}, cache);
    // 10 and 11 both match one file; 12 matches both and ends the trial.
    EXPECT_TRUE(has_line(run, "  Tried Show (2010): 1/2 matched"));
    EXPECT_TRUE(has_line(run, "  Tried Show (2012): 1/2 matched"));
    EXPECT_TRUE(has_line(run, "  Tried Show (2014): 2/2 matched"));
    EXPECT_TRUE(has_line(run, "  Selected: Show (2014) — 2/2 matched"));
    EXPECT_EQ(run.results[0].show_id, 12);

    // This replaces show 12's season 1 with a single episode. The fresh cache makes the matcher
    // fetch the season again instead of reusing the three-episode version.
    tmdb.add_season(12, 1, 1, 1);  // now all three match one file: the first ranked stays
    MetadataCache fresh;
    MatchRun tie = match({e1, e2}, fresh);
    EXPECT_TRUE(has_line(tie, "  Selected: Show (2010) — 1/2 matched"));
    EXPECT_EQ(tie.results[0].show_id, 10);
    EXPECT_TRUE(tie.results[0].matched);
    EXPECT_FALSE(tie.results[1].matched);
}

// Show 1 has no first-air date and is reported with four question marks. The search returns seven
// candidates, but no season request reaches shows 6 and 7, so at most five are tried.
TEST(AutoMatchTv, CandidateWithoutYearAndOnlyFiveTried) {
    FakeTmdb tmdb;
    std::vector<long long> ids;
    for (long long id = 1; id <= 7; ++id) {
        tmdb.add_show(id, "Show", id == 1 ? "" : "2000-01-01", static_cast<double>(100 - id));
        ids.push_back(id);
    }
    tmdb.tv_search("Show", ids);
    TempTree tree;
    auto f = tree.file("Show.S01E01.mkv");
    MetadataCache cache;
    MatchRun run = match({f}, cache);
    EXPECT_TRUE(has_line(run, "  Tried Show (" + std::string(4, '?') + "): 0/1 matched"));
    EXPECT_EQ(tmdb.count("/tv/6/season/1") + tmdb.count("/tv/7/season/1"), 0u);
    EXPECT_EQ(tmdb.count("/tv/5/season/1"), 1u);
    EXPECT_FALSE(run.results[0].matched);
}

// The fake lists episodes from 10 down to 1, and the files are passed from "part l" down to "part
// a". Even so, the results come out sorted by name with "part a" as episode 1. Ten episodes for
// twelve files leave the last two names unmatched.
TEST(AutoMatchTv, SequentialAssignmentTwelveFilesTenEpisodes) {
    FakeTmdb tmdb;
    tmdb.add_show(20, "Show", "2008-01-20");
    json& season = tmdb.add_season(20, 1, 1, 10);
    std::reverse(season["episodes"].begin(), season["episodes"].end());  // order comes from the numbers
    tmdb.tv_search("Show", {20});
    TempTree tree;
    // Names without any number ("part a" to "part l"), given in reverse order.
    auto name = [](int i) { return std::string("part ") + static_cast<char>('a' + i) + ".mkv"; };
    std::vector<fs::path> files;
    for (int i = 11; i >= 0; --i) files.push_back(tree.file("Show/Season 1/" + name(i)));
    MetadataCache cache;
    MatchRun run = match(files, cache);
    ASSERT_EQ(run.results.size(), 12u);
    for (int i = 0; i < 10; ++i) {
        const auto& r = run.results[i];
        EXPECT_TRUE(r.matched);
        EXPECT_EQ(r.source.filename().string(), name(i));
        EXPECT_EQ(r.episodes, std::vector<int>{i + 1});
        EXPECT_EQ(r.episode_title, "Title " + std::to_string(i + 1));
        EXPECT_TRUE(r.episode_in_order);  // the plan says the episode was not read from the name
    }
    EXPECT_FALSE(run.results[10].matched);
    EXPECT_FALSE(run.results[11].matched);
    EXPECT_TRUE(has_line(run, "  Sequential: part a.mkv → S01E01"));
    // No file name holds the show, and the matcher reports that the show was found from the
    // folder.
    EXPECT_TRUE(has_line(run, "  Identified via folder: part l.mkv"));
}

// A file holding episodes 1 and 2 matches even though the season lists only episode 1. The title
// and episode data come from that first episode, and the new name gets the E01-E02 range.
TEST(AutoMatchTv, MultiEpisodeFileMatchesOnItsFirstEpisode) {
    FakeTmdb tmdb;
    tmdb.add_show(30, "Show", "2001-01-01");
    tmdb.add_season(30, 1, 1, 1);
    tmdb.tv_search("Show", {30});
    TempTree tree;
    auto f = tree.file("Show.S01E01E02.mkv");
    MetadataCache cache;
    MatchRun run = match({f}, cache);
    ASSERT_TRUE(run.results[0].matched);
    EXPECT_EQ(run.results[0].episodes, (std::vector<int>{1, 2}));
    EXPECT_EQ(generic(run.results[0].new_path), "Show (2001)/Season 01/Show - S01E01-E02 - Title 1.mkv");
    EXPECT_EQ(run.results[0].episode_data["episode_number"], 1);
}

// A failing search, a failing season fetch and a file with no episode marker each leave only their
// own files unmatched. The handler below replaces the search answer for every query and sends a
// 500 only for "Bad".
TEST(AutoMatchTv, FailuresCostOnlyTheirGroupOrSeason) {
    FakeTmdb tmdb;
    tmdb.add_show(40, "Good", "2001-01-01");
    tmdb.add_season(40, 1, 1, 5);
    tmdb.add_season(40, 2, 1, 5);
    tmdb.tv_search("Good", {40});
    tmdb.fail("/tv/40/season/2");
    TempTree tree;
    auto bad = tree.file("Bad.S01E01.mkv");
    auto good1 = tree.file("Good.S01E01.mkv");
    auto good2 = tree.file("Good.S02E01.mkv");
    auto stray = tree.file("holiday video.mkv");
    // Make the search for "Bad" fail with a server error.
    tmdb.server().on("/3/search/tv", [&](const testing::LoggedRequest& r) {
        if (testing::query_param(r.query, "query") == "Bad") return testing::Reply{500, "oops", {}};
        json results = json::array({json{{"id", 40}, {"name", "Good"}, {"first_air_date", "2001-01-01"}}});
        return testing::Reply{200, json{{"results", results}}.dump(), {}};
    });
    // The failed search is checked in the captured log, not in the run's progress lines.
    testing::LogCapture log;
    MetadataCache cache;
    MatchRun run = match({bad, good1, good2, stray}, cache);
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results[0].source, bad);
    EXPECT_FALSE(run.results[0].matched);
    EXPECT_TRUE(log.contains("TMDb search failed for 'Bad': TMDb API error 500: oops"));
    EXPECT_EQ(run.results[1].source, good1);
    EXPECT_TRUE(run.results[1].matched);
    EXPECT_EQ(run.results[2].source, good2);
    EXPECT_FALSE(run.results[2].matched);     // its season could not be fetched
    EXPECT_EQ(run.results[3].source, stray);  // leftovers come last
    EXPECT_FALSE(run.results[3].matched);
}

// The check returns true only on its second call, which makes the run throw RenameCancelled.
// Answers fetched for Alpha before that point stay in the shared cache, so a second run over Alpha
// makes no request.
TEST(AutoMatchTv, CancelBeforeSecondGroupKeepsFirstGroupInCache) {
    FakeTmdb tmdb;
    tmdb.add_show(50, "Alpha", "2001-01-01");
    tmdb.add_season(50, 1, 1, 3);
    tmdb.tv_search("Alpha", {50});
    TempTree tree;
    auto a = tree.file("Alpha.S01E01.mkv");
    auto b = tree.file("Beta.S01E01.mkv");
    MetadataCache cache;
    int checks = 0;
    EXPECT_THROW(match({a, b}, cache, [&] { return ++checks == 2; }), RenameCancelled);
    const std::size_t before = tmdb.total_requests();
    EXPECT_GT(before, 0u);
    MatchRun again = match({a}, cache);
    EXPECT_TRUE(again.results[0].matched);
    EXPECT_EQ(tmdb.total_requests(), before);  // served from the cache
}

TEST(AutoMatchTv, RepeatedMatchMakesNoRequest) {
    FakeTmdb tmdb;
    tmdb.add_show(60, "Show", "2001-01-01");
    tmdb.add_season(60, 1, 1, 3);
    tmdb.add_season(60, 2, 1, 3);
    tmdb.tv_search("Show", {60});
    TempTree tree;
    std::vector<fs::path> files = {tree.file("Show.S01E01.mkv"), tree.file("Show.S02E03.mkv")};
    MetadataCache cache;
    match(files, cache);
    EXPECT_EQ(tmdb.total_requests(), 4u);  // search, details, two seasons
    // The same cache serves the whole second run.
    match(files, cache);
    EXPECT_EQ(tmdb.total_requests(), 4u);
}

// The first search result has no id, so id 71 is the show that matches. Season 1 sends one episode
// number as text and one name as null, and season 2 sends "episodes" as an object.
TEST(AutoMatchTv, MalformedAnswersNeverCrash) {
    FakeTmdb tmdb;
    tmdb.server().on("/3/search/tv",
                     testing::Reply{200, R"({"results": [{"name": "Show"}, {"id": 71, "name": "Show"}]})", {}});
    tmdb.server().on("/3/tv/71", testing::Reply{200, R"({"id": 71, "name": "Show"})", {}});
    tmdb.server().on(
        "/3/tv/71/season/1",
        testing::Reply{
            200,
            R"({"episodes": [{"episode_number": "1", "name": "Text"}, {"episode_number": 2, "name": null}]})",
            {}});
    tmdb.server().on("/3/tv/71/season/2", testing::Reply{200, R"({"episodes": {"episode_number": 1}})", {}});
    TempTree tree;
    auto e1 = tree.file("Show.S01E01.mkv");
    auto e2 = tree.file("Show.S01E02.mkv");
    auto e3 = tree.file("Show.S02E01.mkv");
    MetadataCache cache;
    MatchRun run = match({e1, e2, e3}, cache);
    ASSERT_EQ(run.results.size(), 3u);
    EXPECT_FALSE(run.results[0].matched);  // a number sent as text counts as missing
    EXPECT_TRUE(run.results[1].matched);
    // A null episode name falls back to "Episode" followed by the number.
    EXPECT_EQ(run.results[1].episode_title, "Episode 2");
    EXPECT_FALSE(run.results[2].matched);  // "episodes" that is not an array
}

}  // namespace
}  // namespace kelvora
