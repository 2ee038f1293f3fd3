/*
 * Checks the automatic movie matcher and the manual TV and movie matchers against a fake TMDb
 * server. Each test builds a fresh FakeTmdb, a MetadataCache and a list of paths, then reads back
 * the MatchResult fields, the logged lines and the requests the fake recorded. The automatic test
 * answers searches through a handler keyed on the query, while the manual tests seed shows,
 * seasons and movies on the fake. Request counts on the fake show that repeated names are searched
 * once and that cancellation comes before any lookup.
 */
#include "kelvora/matching/manual_matching.h"
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"

#include "fakes/fake_tmdb.h"
#include "fakes/log_capture.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

// Compares paths in their generic form, so the expected strings use '/' on every platform.
std::string generic(const fs::path& p) { return p.generic_string(); }

TEST(AutoMatchMovies, SearchScoreAndFailurePaths) {
    FakeTmdb tmdb;
    // Answers each movie search by its query text: 'Broken' gets a 500 so the failure path runs,
    // 'Heat' gets two films of one title, and any other query gets an empty result list.
    tmdb.server().on("/3/search/movie", [&](const testing::LoggedRequest& r) {
        std::string q = testing::query_param(r.query, "query");
        if (q == "Broken") return testing::Reply{500, "down", {}};
        json results = json::array();
        // The 1986 film is far more popular, so matching id 2 shows that the parsed year 1995
        // outweighs popularity.
        if (q == "Heat")
            results = {json{{"id", 1}, {"title", "Heat"}, {"release_date", "1986-01-01"}, {"popularity", 2000}},
                       json{{"id", 2}, {"title", "Heat"}, {"release_date", "1995-12-15"}, {"popularity", 30}}};
        return testing::Reply{200, json{{"results", results}}.dump(), {}};
    });
    testing::LogCapture log;
    MetadataCache cache;
    std::vector<std::string> lines;
    // The six inputs are a release name with a year, a parenthesised year, a failing search, an
    // empty search, a stem with nothing to search for, and a lower-case copy of the first.
    auto results = auto_match_movies({"/m/Heat.1995.1080p.mkv", "/m/Heat (1995).avi", "/m/Broken.2001.mkv",
                                      "/m/Nothing.Here.2003.mkv", "/m/720p.mkv", "/m/heat.1995.mp4"},
                                     cache, [&](const std::string& l) { lines.push_back(l); });
    // There is one result per input, in input order, whether it matched or not.
    ASSERT_EQ(results.size(), 6u);
    EXPECT_TRUE(results[0].matched);
    EXPECT_EQ(results[0].movie_id, 2);
    // The new path is relative, with both the folder and the file named 'Title (Year)' and the
    // source extension kept.
    EXPECT_EQ(generic(results[0].new_path), "Heat (1995)/Heat (1995).mkv");
    EXPECT_EQ(results[0].movie_data["popularity"], 30);
    EXPECT_EQ(generic(results[1].new_path), "Heat (1995)/Heat (1995).avi");

    EXPECT_FALSE(results[2].matched);  // failed search: parsed name and year
    EXPECT_EQ(results[2].title, "Broken");
    EXPECT_EQ(results[2].year, 2001);
    // The logged error carries the HTTP status and the body of the fake reply.
    EXPECT_TRUE(log.contains("TMDb search failed for 'Broken': TMDb API error 500: down"));

    EXPECT_FALSE(results[3].matched);  // nothing found
    EXPECT_EQ(results[3].title, "Nothing Here");
    EXPECT_EQ(results[3].year, 2003);

    EXPECT_FALSE(results[4].matched);  // no name: the stem, no request
    EXPECT_EQ(results[4].title, "720p");
    EXPECT_EQ(results[4].year, std::nullopt);

    // The same name and year (in any letter case) is searched once.
    EXPECT_EQ(tmdb.count("/search/movie"), 3u);
    // The progress line shows the name alone, without the parsed year.
    EXPECT_EQ(lines.front(), "Searching TMDb for: Heat");
}

TEST(AutoMatchMovies, CancelBeforeEveryFile) {
    FakeTmdb tmdb;
    MetadataCache cache;
    // The fourth argument is a cancel check that always answers true, and the empty third argument
    // stands for no progress lines. The throw therefore comes before the first file is looked up.
    EXPECT_THROW(auto_match_movies({"/m/A.2001.mkv"}, cache, {}, [] { return true; }), RenameCancelled);
    // Zero requests shows that cancellation is checked before any search.
    EXPECT_EQ(tmdb.total_requests(), 0u);
}

TEST(ManualMatchTv, NumbersFilesInPathOrderFromStartEpisode) {
    FakeTmdb tmdb;
    tmdb.add_show(5, "Show", "2008-01-20");
    tmdb.add_season(5, 1, 1, 10);
    MetadataCache cache;
    // Show 5, season 1, starting at episode 9. The sorted files take episodes 9, 10 and 11, and
    // season 1 has only episodes 1 to 10, so the third file has no episode to match.
    auto results = manual_match_tv({"/tv/c.mkv", "/tv/B.mkv", "/tv/a/z.mkv"}, 5, 1, 9, cache);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(generic(results[0].source), "/tv/a/z.mkv");  // "a" sorts before "b.mkv"
    EXPECT_EQ(results[0].episodes, std::vector<int>{9});
    EXPECT_EQ(generic(results[0].new_path), "Show (2008)/Season 01/Show - S01E09 - Title 9.mkv");
    EXPECT_EQ(generic(results[1].source), "/tv/B.mkv");
    EXPECT_EQ(results[1].episodes, std::vector<int>{10});
    EXPECT_FALSE(results[2].matched);
    EXPECT_EQ(results[2].episodes, std::vector<int>{11});
    // A file that did not match still carries the show id it was given.
    EXPECT_EQ(results[2].show_id, 5);

    // From here on the season 2 fetch fails, so no numbering can take place.
    tmdb.fail("/tv/5/season/2");
    auto failed = manual_match_tv({"/tv/c.mkv", "/tv/B.mkv"}, 5, 2, 1, cache);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(generic(failed[0].source), "/tv/c.mkv");  // input order on a failed season
    // A failed season assigns no episodes, but the requested season number is kept on the result.
    EXPECT_TRUE(failed[0].episodes.empty());
    EXPECT_EQ(failed[0].season, 2);

    // An unknown show id throws TMDbError instead of returning unmatched results, unlike a failed
    // season.
    EXPECT_THROW(manual_match_tv({"/tv/c.mkv"}, 999, 1, 1, cache), TMDbError);
}

TEST(ManualMatchTv, AutoSeasonFetchesEachSeasonOnce) {
    FakeTmdb tmdb;
    tmdb.add_show(6, "Show", "2008-01-20");
    tmdb.add_season(6, 2, 1, 8);
    tmdb.add_season(6, 0, 1, 2);
    MetadataCache cache;
    std::vector<std::string> lines;
    // Each file takes its season from its own SxxEyy code, and each season is fetched once. In the
    // lines below, season 0 is logged before season 2 even though the files name them the other
    // way round.
    auto results = manual_match_tv_auto_season(
        {"/x/Show.S02E05.mkv", "/x/Show.S00E01.mkv", "/x/Show.S02E01E02.mkv", "/x/extra.mkv", "/x/Show.S03E01.mkv"}, 6,
        cache, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"  Loaded Season 0", "  Loaded Season 2"}));
    EXPECT_EQ(tmdb.count("/tv/6/season/2"), 1u);
    ASSERT_EQ(results.size(), 5u);
    // Results are ordered by path ignoring letter case, as in the previous test, so extra.mkv
    // comes before the Show files.
    EXPECT_EQ(generic(results[0].source), "/x/extra.mkv");
    EXPECT_FALSE(results[0].matched);
    EXPECT_EQ(results[0].season, std::nullopt);
    EXPECT_EQ(results[1].episodes, std::vector<int>{1});  // S00E01
    EXPECT_TRUE(results[1].matched);
    EXPECT_EQ(results[2].episodes, (std::vector<int>{1, 2}));  // S02E01E02
    // A file holding several episodes takes the title of its first one.
    EXPECT_EQ(results[2].episode_title, "Title 1");
    EXPECT_TRUE(results[3].matched);   // S02E05
    EXPECT_FALSE(results[4].matched);  // season 3 does not exist
    EXPECT_EQ(results[4].season, 3);
}

TEST(ManualMatchMovie, FullDetailsOrStemOnFailure) {
    FakeTmdb tmdb;
    tmdb.add_movie(550, "Fight Club", "1999-10-15");
    MetadataCache cache;
    // Looks the movie up by id, with credits appended, instead of searching.
    MatchResult ok = manual_match_movie("/m/fc.mkv", 550, cache);
    EXPECT_TRUE(ok.matched);
    EXPECT_EQ(generic(ok.new_path), "Fight Club (1999)/Fight Club (1999).mkv");
    EXPECT_EQ(ok.movie_data["id"], 550);
    // The last recorded request is the details fetch, and its query asks for credits.
    EXPECT_EQ(tmdb.server().requests().back().query.find("append_to_response=credits") != std::string::npos, true);

    // The fake has no movie 404, so the lookup fails and the title falls back to the file stem.
    MatchResult failed = manual_match_movie("/m/some.file.mkv", 404, cache);
    EXPECT_FALSE(failed.matched);
    EXPECT_EQ(failed.title, "some.file");
    // The requested id is kept on the failed result, and no new path is set.
    EXPECT_EQ(failed.movie_id, 404);
    EXPECT_TRUE(failed.new_path.empty());
}

}  // namespace
}  // namespace kelvora
