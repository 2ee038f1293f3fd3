// Matching and naming in the order of a TMDb episode group (DVD, absolute, ..., or a group id),
// against a fake TMDb whose DVD order swaps two episodes across a season boundary and splits a
// season in two, and an anime with an absolute group.

#include "kelvora/matching/episode_order.h"
#include "kelvora/matching/manual_matching.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"
#include "matching/match_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

constexpr const char* DVD_GROUP = "5ad2557a0e0a266c25015a52";
constexpr const char* SHORT_DVD_GROUP = "5ad2557a0e0a266c25015a99";
constexpr const char* ABSOLUTE_GROUP = "60ea741fa6c1040047de4bb0";

// Kind names are accepted in any case, and "aired" reads as a value-initialised EpisodeOrder. An
// upper-case group id comes back in lower case as DVD_GROUP. A trailing space, the empty string, a
// 23-digit id, a non-hexadecimal digit and path-like text are all refused.
TEST(EpisodeOrderText, NamesInAnyCaseAndGroupIdsParseEverythingElseIsRefused) {
    struct Case {
        const char* text;
        std::optional<EpisodeOrder> order;
    };
    const Case cases[] = {
        {"aired", EpisodeOrder{}},
        {"DVD", EpisodeOrder{OrderKind::dvd, ""}},
        {"Absolute", EpisodeOrder{OrderKind::absolute, ""}},
        {"digital", EpisodeOrder{OrderKind::digital, ""}},
        {"PRODUCTION", EpisodeOrder{OrderKind::production, ""}},
        {"5AD2557A0E0A266C25015A52", EpisodeOrder{OrderKind::group, DVD_GROUP}},
        {"story", std::nullopt},
        {"dvd ", std::nullopt},
        {"", std::nullopt},
        {"5ad2557a0e0a266c25015a5", std::nullopt},   // 23 digits
        {"5ad2557a0e0a266c25015a5g", std::nullopt},  // not hexadecimal
        {"../configuration?x=5ad2557a", std::nullopt},
    };
    // Each text is parsed and compared, and each accepted one is also checked through to_text and
    // back. So to_text must always write text the parser takes again, for example "DVD" for the
    // DVD kind.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_episode_order(c.text), c.order) << c.text;
        if (c.order) {
            EXPECT_EQ(parse_episode_order(to_text(*c.order)), c.order) << c.text;
        }
    }
    EXPECT_EQ(to_text(EpisodeOrder{OrderKind::dvd, ""}), "DVD");
    // These are the group "type" values the kinds are searched by. The fixture below gives its DVD
    // groups type 3 and its absolute group type 2 so that pick_episode_group finds them.
    EXPECT_EQ(episode_group_type(OrderKind::dvd), 3);
    EXPECT_EQ(episode_group_type(OrderKind::absolute), 2);
    EXPECT_EQ(episode_group_type(OrderKind::digital), 4);
    EXPECT_EQ(episode_group_type(OrderKind::production), 6);
}

// A group answer with parts given as (name, order, aired codes in the group's order, listed in
// reverse so that reading must sort them).
json group_answer(const std::vector<std::tuple<std::string, int, std::vector<std::pair<int, int>>>>& parts) {
    json groups = json::array();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const auto& [name, order, codes] = *it;
        json episodes = json::array();
        // Counting k down from size-1 to 0 pushes the last code first. Each episode still carries
        // its intended position k as "order". The air date uses the part's order plus one as the
        // month and k as the day's last digit, so part order 1 with k 0 to 2 gives "2001-02-10" to
        // "2001-02-12".
        for (std::size_t k = codes.size(); k-- > 0;)
            episodes.push_back({{"season_number", codes[k].first},
                                {"episode_number", codes[k].second},
                                {"order", k},
                                {"show_id", 77},
                                {"air_date", fmt::format("2001-0{}-1{}", order + 1, k)}});
        // Parts are pushed in reverse as well, so read_episode_group must sort seasons by their
        // "order" field, not by position.
        groups.push_back({{"name", name}, {"order", order}, {"episodes", episodes}});
    }
    // Only "groups" and the episodes' "show_id" matter to read_episode_group here; the fixed id,
    // name and type are filler for the answer's shape.
    return {{"id", "g"}, {"name", "G"}, {"type", 3}, {"groups", groups}};
}

// A part at order 0 becomes season 0 only when it is named "Specials" or "Season 00". Otherwise
// numbering is shifted so the first part is season 1. The "Season 10" case shows a lone part named
// with a nonzero season number is shifted like any other.
TEST(EpisodeGroupSeasons, NumberedByOrderWithSpecialsAtZeroOnlyWhenNamedSo) {
    struct Case {
        const char* what;
        json answer;
        std::vector<int> seasons;
    };
    const Case cases[] = {
        {"from 1", group_answer({{"Volume 1", 1, {{1, 1}}}, {"Volume 2", 2, {{1, 2}}}}), {1, 2}},
        {"from 0, specials", group_answer({{"Specials", 0, {{0, 1}}}, {"Season 1", 1, {{1, 1}}}}), {0, 1}},
        {"from 0, season 00", group_answer({{"Season 00", 0, {{0, 1}}}, {"Season 1", 1, {{1, 1}}}}), {0, 1}},
        {"from 0, no specials", group_answer({{"Part 1", 0, {{1, 1}}}, {"Part 2", 1, {{1, 2}}}}), {1, 2}},
        {"from 0, season 10", group_answer({{"Season 10", 0, {{1, 1}}}}), {1}},
    };
    for (const auto& c : cases) {
        EpisodeGroup group = read_episode_group(c.answer);
        std::vector<int> seasons;
        // The comparison needs group.seasons to yield its numbers in ascending order.
        for (const auto& [number, season] : group.seasons) seasons.push_back(number);
        EXPECT_EQ(seasons, c.seasons) << c.what;
        // The answer has no top-level show id, so show_id must come from the episodes' "show_id"
        // of 77.
        EXPECT_EQ(group.show_id, 77) << c.what;
    }

    // Inside a season: by "order", numbered from 1, the aired numbers kept beside.
    EpisodeGroup group = read_episode_group(group_answer({{"Volume 1", 1, {{2, 5}, {1, 3}, {1, 1}}}}));
    const json& episodes = (*group.seasons.at(1))["episodes"];
    ASSERT_EQ(episodes.size(), 3u);
    const int aired[][2] = {{2, 5}, {1, 3}, {1, 1}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(episodes[k]["season_number"], 1);
        EXPECT_EQ(episodes[k]["episode_number"], k + 1);
        EXPECT_EQ(episodes[k]["aired_season_number"], aired[k][0]);
        EXPECT_EQ(episodes[k]["aired_episode_number"], aired[k][1]);
    }
    // The three episodes are dated "2001-02-10" to "2001-02-12", so the season takes the first.
    EXPECT_EQ((*group.seasons.at(1))["air_date"], "2001-02-10");  // the earliest of its episodes
}

// Among results whose "type" equals the asked one, the largest episode_count wins. For type 3, "c"
// and "d" both have 12, so "c", listed first, is chosen. The type 6 entry has an empty id and
// yields nothing, as does an answer with no "results".
TEST(EpisodeGroupPick, TheGroupOfTheTypeWithMostEpisodesTheFirstOnATie) {
    const json answer = json::parse(R"({"id": 1, "results": [
        {"id": "a", "type": 3, "episode_count": 10},
        {"id": "b", "type": 2, "episode_count": 90},
        {"id": "c", "type": 3, "episode_count": 12},
        {"id": "d", "type": 3, "episode_count": 12},
        {"id": "", "type": 6, "episode_count": 5}]})");
    EXPECT_EQ(pick_episode_group(answer, 3), "c");
    EXPECT_EQ(pick_episode_group(answer, 2), "b");
    EXPECT_EQ(pick_episode_group(answer, 4), std::nullopt);
    EXPECT_EQ(pick_episode_group(answer, 6), std::nullopt);  // no id
    EXPECT_EQ(pick_episode_group(json::object(), 3), std::nullopt);
}

// Orderly (500): aired seasons 1 (4 episodes) and 2 (6). Its DVD order moves S01E04 and S02E01
// across the boundary and splits season 2 into DVD seasons 2 and 3. A shorter DVD group is listed
// first. Kaizoku (600): two aired seasons of three, and one absolute group numbered from 0.
class EpisodeOrders : public ::testing::Test {
protected:
    // Under the DVD group, DVD S01E04 is aired S2E1 and DVD S02E01 is aired S1E4. DVD season 3
    // holds aired S2E4 to S2E6, so DVD S03E02 is aired S2E5. The two-episode short group is added
    // first, so the pick must go by episode count, not list order.
    EpisodeOrders() {
        tmdb_.add_show(500, "Orderly", "2001-09-01");
        named_season(500, 1, 4);
        named_season(500, 2, 6);
        tmdb_.add_episode_group(500, SHORT_DVD_GROUP, "DVD (short)", 3, {{"Disc 1", 1, {{1, 1}, {1, 2}}}});
        tmdb_.add_episode_group(500, DVD_GROUP, "DVD Order", 3,
                                {{"Volume 1", 1, {{1, 1}, {1, 2}, {1, 3}, {2, 1}}},
                                 {"Volume 2", 2, {{1, 4}, {2, 2}, {2, 3}}},
                                 {"Volume 3", 3, {{2, 4}, {2, 5}, {2, 6}}}});
        tmdb_.tv_search("Orderly", {500});

        // The absolute group's single part sits at order 0 and is not named as specials, so it
        // reads as season 1. Its six episodes run through both aired seasons, which makes absolute
        // 05 aired S2E2.
        tmdb_.add_show(600, "Kaizoku", "2010-04-01")["number_of_seasons"] = 2;
        named_season(600, 1, 3);
        named_season(600, 2, 3);
        tmdb_.add_episode_group(600, ABSOLUTE_GROUP, "Absolute Order", 2,
                                {{"Episodes", 0, {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}}});
        tmdb_.tv_search("Kaizoku", {600});
    }

    // Each episode is named after its aired code, so a renamed file shows which aired episode its
    // ordered number was mapped to.
    void named_season(long long show, int season, int episodes) {
        json& s = tmdb_.add_season(show, season, 1, episodes);
        for (json& e : s["episodes"]) e["name"] = fmt::format("Aired S{}E{}", season, e["episode_number"].get<int>());
    }

    // Progress lines are gathered into the returned MatchRun through the by-reference lambda, and
    // the chosen order is passed last.
    testing::MatchRun run(const std::vector<fs::path>& files, const EpisodeOrder& order) {
        testing::MatchRun r;
        r.results = auto_match_tv(
            files, cache_, [&](const std::string& l) { r.lines.push_back(l); }, {}, order);
        return r;
    }

    // The file holds a single "x" below the fixture's temporary directory.
    fs::path file(const std::string& name) { return testing::touch(dir_, name); }

    // generic_string gives forward slashes, so the expected paths read the same on every platform.
    static std::string named(const MatchResult& r) { return r.new_path.generic_string(); }

    FakeTmdb tmdb_;
    testing::TempDir dir_;
    // gtest builds a fresh fixture for each test, so every test starts with an empty cache and a
    // newly populated fake TMDb.
    MetadataCache cache_;
};

// Files are named in DVD numbering. Each one is renamed by its place in the group and titled with
// the aired episode it maps to.
TEST_F(EpisodeOrders, DvdOrderNamesEachFileByItsPlaceInTheGroupAndKeepsTheEpisodeItMapsTo) {
    const std::vector<fs::path> files = {file("Orderly.S01E04.mkv"), file("Orderly.S02E01.mkv"),
                                         file("Orderly.S03E02.mkv"), file("Orderly.S01E01.mkv")};
    const testing::MatchRun dvd = run(files, EpisodeOrder{OrderKind::dvd, ""});

    struct Expect {
        const char* path;
        int aired_season, aired_episode;
    };
    const Expect expected[] = {
        {"Orderly (2001)/Season 01/Orderly - S01E04 - Aired S2E1.mkv", 2, 1},  // swapped across the boundary
        {"Orderly (2001)/Season 02/Orderly - S02E01 - Aired S1E4.mkv", 1, 4},
        {"Orderly (2001)/Season 03/Orderly - S03E02 - Aired S2E5.mkv", 2, 5},  // second half of aired season 2
        {"Orderly (2001)/Season 01/Orderly - S01E01 - Aired S1E1.mkv", 1, 1},
    };
    // for_file looks results up by source path, so the order of the results does not matter.
    for (std::size_t k = 0; k < files.size(); ++k) {
        const MatchResult& r = dvd.for_file(files[k]);
        SCOPED_TRACE(expected[k].path);
        ASSERT_TRUE(r.matched);
        EXPECT_EQ(named(r), expected[k].path);
        EXPECT_EQ(r.episode_group, DVD_GROUP);
        // The episode data is the aired episode's, numbered as the file is named.
        EXPECT_EQ(r.episode_data["name"], r.episode_title);
        // The season and episode numbers in episode_data follow the group numbering used in the
        // name, while the aired numbers sit beside them.
        EXPECT_EQ(r.episode_data["season_number"], *r.season);
        EXPECT_EQ(r.episode_data["episode_number"], r.episodes.front());
        EXPECT_EQ(r.episode_data["aired_season_number"], expected[k].aired_season);
        EXPECT_EQ(r.episode_data["aired_episode_number"], expected[k].aired_episode);
    }
    // The larger of the two DVD groups, said once.
    EXPECT_EQ(std::count(dvd.lines.begin(), dvd.lines.end(),
                         fmt::format("  Episode order: DVD \u2014 'DVD Order' ({})", DVD_GROUP)),
              1);
    // The short group is never fetched, since the pick works only from episode_count in the group
    // list.
    EXPECT_EQ(tmdb_.count(fmt::format("/tv/episode_group/{}", SHORT_DVD_GROUP)), 0u);
    // The group's seasons are the group's: no aired season is fetched for the matching.
    EXPECT_EQ(tmdb_.count("/tv/500/season/3"), 0u);
}

// A call with no order argument and one with the default EpisodeOrder must give the same lines,
// paths and episode data. Neither may make any episode_group request.
TEST_F(EpisodeOrders, AiredOrderIsTheMatchOfOldAndAsksForNoGroup) {
    const std::vector<fs::path> files = {file("Orderly.S01E04.mkv"), file("Orderly.S02E01.mkv"),
                                         file("Orderly.S03E02.mkv"), file("Kaizoku - 05.mkv")};
    testing::MatchRun plain;
    plain.results = auto_match_tv(files, cache_, [&](const std::string& l) { plain.lines.push_back(l); });
    // A fresh cache makes the second run fetch everything itself instead of answering from what
    // the first run stored.
    MetadataCache fresh;
    std::swap(cache_, fresh);
    const testing::MatchRun aired = run(files, EpisodeOrder{});

    EXPECT_EQ(aired.lines, plain.lines);
    ASSERT_EQ(aired.results.size(), plain.results.size());
    for (std::size_t k = 0; k < plain.results.size(); ++k) {
        EXPECT_EQ(aired.results[k].new_path, plain.results[k].new_path);
        EXPECT_EQ(aired.results[k].episode_data.get(), plain.results[k].episode_data.get());
        EXPECT_TRUE(aired.results[k].episode_group.empty());
    }
    EXPECT_EQ(named(aired.for_file(files[0])), "Orderly (2001)/Season 01/Orderly - S01E04 - Aired S1E4.mkv");
    // Aired order has no season 3 for Orderly, while in DVD order the same file matched.
    EXPECT_FALSE(aired.for_file(files[2]).matched);  // no aired season 3
    // With no order, "05" still counts through the aired seasons of three and lands on S02E02.
    EXPECT_EQ(named(aired.for_file(files[3])), "Kaizoku (2010)/Season 02/Kaizoku - S02E02 - Aired S2E2.mkv");
    for (const auto& r : tmdb_.server().requests())
        EXPECT_EQ(r.path.find("episode_group"), std::string::npos) << r.path;
}

// Absolute numbers index the group's episodes laid end to end. "05" is the fifth, aired S2E2, and
// is named S01E05 because the group has only season 1. "07" is past the sixth and last.
TEST_F(EpisodeOrders, AbsoluteOrderCountsThroughTheGroupsEpisodesLaidEndToEnd) {
    const std::vector<fs::path> files = {file("Kaizoku - 05.mkv"), file("[Grp] Kaizoku - 02 [1080p].mkv"),
                                         file("Kaizoku - 07.mkv")};
    const testing::MatchRun absolute = run(files, EpisodeOrder{OrderKind::absolute, ""});
    EXPECT_EQ(named(absolute.for_file(files[0])), "Kaizoku (2010)/Season 01/Kaizoku - S01E05 - Aired S2E2.mkv");
    EXPECT_EQ(named(absolute.for_file(files[1])), "Kaizoku (2010)/Season 01/Kaizoku - S01E02 - Aired S1E2.mkv");
    EXPECT_FALSE(absolute.for_file(files[2]).matched);  // past the group's last episode
    EXPECT_TRUE(absolute.has(fmt::format("  Episode order: Absolute \u2014 'Absolute Order' ({})", ABSOLUTE_GROUP)));
}

// Orderly has no group of the production type, so aired order is used. The notice is printed once
// for the show, not once per file.
TEST_F(EpisodeOrders, AShowWithoutSuchAGroupIsMatchedInAiredOrderWithOneLineSayingSo) {
    const std::vector<fs::path> files = {file("Orderly.S01E04.mkv"), file("Orderly.S02E01.mkv")};
    const testing::MatchRun production = run(files, EpisodeOrder{OrderKind::production, ""});
    EXPECT_EQ(named(production.for_file(files[0])), "Orderly (2001)/Season 01/Orderly - S01E04 - Aired S1E4.mkv");
    EXPECT_TRUE(production.for_file(files[0]).episode_group.empty());
    EXPECT_EQ(std::count(production.lines.begin(), production.lines.end(),
                         "  No Production order on TMDb for Orderly: aired order used"),
              1);
}

// A group id applies only to the show that owns it. Kaizoku falls back to aired order with a
// notice, and that fallback does not count as a TMDb failure.
TEST_F(EpisodeOrders, AGroupIdIsUsedForItsOwnShowAndAnUnknownOneFailsTheShow) {
    const std::vector<fs::path> files = {file("Orderly.S02E01.mkv"), file("Kaizoku - 05.mkv")};
    {
        TmdbFailureTally failures;
        const testing::MatchRun by_id = run(files, *parse_episode_order(DVD_GROUP));
        EXPECT_EQ(named(by_id.for_file(files[0])), "Orderly (2001)/Season 02/Orderly - S02E01 - Aired S1E4.mkv");
        EXPECT_TRUE(by_id.has(fmt::format("  Episode order: group 'DVD Order' ({})", DVD_GROUP)));
        // Another show of the batch stays in aired order.
        EXPECT_EQ(named(by_id.for_file(files[1])), "Kaizoku (2010)/Season 02/Kaizoku - S02E02 - Aired S2E2.mkv");
        EXPECT_TRUE(by_id.has(fmt::format("  Episode group {} is not one of Kaizoku: aired order used", DVD_GROUP)));
        EXPECT_EQ(failures.count(), 0);
    }
    // This id is 24 valid hexadecimal digits, so parsing succeeds and the failure comes from TMDb
    // not knowing the group.
    const std::string unknown = "0123456789abcdef01234567";
    // The search count is taken after the first block so that only the failing run is measured.
    const std::size_t searches = tmdb_.searched().size();
    TmdbFailureTally failures;
    const testing::MatchRun missing = run(files, *parse_episode_order(unknown));
    for (const auto& r : missing.results) EXPECT_FALSE(r.matched) << r.source;
    // Every file of both shows stays unmatched, and each show counts one failure. No show search
    // happens, so the group is looked up before any show is searched for.
    EXPECT_TRUE(missing.has(fmt::format("Episode group {} not found at TMDb: Orderly left unmatched", unknown)));
    EXPECT_EQ(failures.count(), 2);                // once for each show it failed
    EXPECT_EQ(tmdb_.searched().size(), searches);  // no show was looked for
}

// Typed files are numbered in the order given, not by name, so "b.mkv" becomes DVD S02E01, which
// is aired S1E4.
TEST_F(EpisodeOrders, ManualMatchesReadTheSeasonInTheChosenOrder) {
    const EpisodeOrder dvd{OrderKind::dvd, ""};
    const std::vector<fs::path> typed = {file("b.mkv"), file("a.mkv")};
    const std::vector<MatchResult> season_two = manual_match_tv(typed, 500, 2, 1, cache_, dvd);
    ASSERT_EQ(season_two.size(), 2u);
    EXPECT_EQ(named(season_two[0]), "Orderly (2001)/Season 02/Orderly - S02E01 - Aired S1E4.mkv");
    EXPECT_EQ(named(season_two[1]), "Orderly (2001)/Season 02/Orderly - S02E02 - Aired S2E2.mkv");
    EXPECT_EQ(season_two[0].episode_group, DVD_GROUP);
    // A season the group does not have leaves every file unmatched, as a missing aired season does.
    for (const auto& r : manual_match_tv(typed, 500, 4, 1, cache_, dvd)) EXPECT_FALSE(r.matched);

    std::vector<std::string> lines;
    // The season comes from the file's code and is read from the group as DVD season 3. Its first
    // episode is aired S2E4, and aired season 3 is never requested.
    const std::vector<MatchResult> coded = manual_match_tv_auto_season(
        {file("Orderly.S03E01.mkv")}, 500, cache_, [&](const std::string& l) { lines.push_back(l); }, dvd);
    EXPECT_EQ(named(coded.at(0)), "Orderly (2001)/Season 03/Orderly - S03E01 - Aired S2E4.mkv");
    EXPECT_EQ(lines, (std::vector<std::string>{fmt::format("  Episode order: DVD \u2014 'DVD Order' ({})", DVD_GROUP),
                                               "  Loaded Season 3"}));
    EXPECT_EQ(tmdb_.count("/tv/500/season/3"), 0u);

    // In manual matching an unknown group id throws TMDbError instead of leaving files unmatched.
    EXPECT_THROW(manual_match_tv(typed, 500, 1, 1, cache_, *parse_episode_order("0123456789abcdef01234567")),
                 TMDbError);
}

// The files are chosen so that no season they need is missing in any of the three orders.
TEST_F(EpisodeOrders, ARepeatOfTheSameBatchIsAnsweredFromTheCacheAlsoAfterSavingIt) {
    // (A season TMDb does not have is asked again on every run, in any order: its 404 is not kept.)
    const std::vector<fs::path> files = {file("Orderly.S01E04.mkv"), file("Orderly.S02E01.mkv"),
                                         file("Kaizoku - 05.mkv")};
    for (const auto& order :
         {EpisodeOrder{OrderKind::dvd, ""}, EpisodeOrder{OrderKind::absolute, ""}, *parse_episode_order(DVD_GROUP)}) {
        SCOPED_TRACE(to_text(order));
        // Each order starts from an empty cache, so its first run does all the fetching.
        cache_ = MetadataCache();
        const testing::MatchRun first = run(files, order);
        // Requests are counted only after the first run, so both the repeat and the reloaded run
        // must make none.
        const std::size_t requests = tmdb_.total_requests();
        const testing::MatchRun again = run(files, order);
        save_cache(dir_ / "tmdb_cache.json", cache_);
        cache_ = load_cache(dir_ / "tmdb_cache.json");
        const testing::MatchRun reloaded = run(files, order);
        EXPECT_EQ(tmdb_.total_requests(), requests);
        for (std::size_t k = 0; k < files.size(); ++k) {
            EXPECT_EQ(again.results[k].new_path, first.results[k].new_path);
            EXPECT_EQ(reloaded.results[k].new_path, first.results[k].new_path);
        }
        // After save_cache and load_cache, the reloaded run must report the same lines as the
        // first run.
        EXPECT_EQ(reloaded.lines, first.lines);
    }
}

}  // namespace
}  // namespace kelvora
