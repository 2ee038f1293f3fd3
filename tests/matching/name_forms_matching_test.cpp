// Matching the episode forms past season/episode codes (daily air dates, absolute numbers), the
// retried searches, and the TV matcher's steps on their own.
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/search_retry.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/matching/tv_matcher_steps.h"
#include "kelvora/services/metadata_cache.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"
#include "match_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;
using testing::TempDir;

using testing::match_tv;
using testing::MatchRun;
using testing::touch;

// The show's details list its seasons as TMDb does: number, start date, specials as season 0.
void list_seasons(json& show, const std::vector<std::pair<int, std::string>>& seasons) {
    // Replaces whatever season list the fake built, so each test decides which seasons the matcher
    // sees. number_of_seasons counts every listed season, specials included.
    show["seasons"] = json::array();
    for (const auto& [n, date] : seasons) show["seasons"].push_back({{"season_number", n}, {"air_date", date}});
    show["number_of_seasons"] = static_cast<int>(seasons.size());
}

// Gives the episodes consecutive days of one month in list order, starting at day 01. With
// "2015-07", the 22nd episode airs on 2015-07-22.
void set_air_dates(json& season, const std::string& month_prefix) {
    int day = 1;
    for (auto& e : season["episodes"]) e["air_date"] = fmt::format("{}-{:02}", month_prefix, day++);
}

TEST(DailyShows, MatchedByAirDateUnderTheBestCandidate) {
    FakeTmdb tmdb;
    // A wrong show ranked first: same name, more popular, no episode on these dates.
    json& wrong = tmdb.add_show(801, "The Evening Desk", "2015-01-01", 400);
    list_seasons(wrong, {{1, "2015-01-01"}});
    set_air_dates(tmdb.add_season(801, 1, 1, 20), "2015-03");

    json& show = tmdb.add_show(800, "The Evening Desk", "1999-01-11", 10);
    list_seasons(show, {{0, "1999-01-01"}, {1, "2014-01-05"}, {2, "2015-01-04"}, {3, "2016-01-03"}});
    set_air_dates(tmdb.add_season(800, 1, 1, 25), "2014-02");
    json& s2 = tmdb.add_season(800, 2, 1, 31);
    set_air_dates(s2, "2015-07");
    set_air_dates(tmdb.add_season(800, 3, 1, 10), "2016-01");
    // The search lists 801 first, so a correct result depends on trying both candidates and
    // choosing by matched count, not by search rank.
    tmdb.tv_search("The Evening Desk", {801, 800});

    TempDir dir;
    // Year.month.day form: 2015-07-22 falls in season 2, whose start date 2015-01-04 is the latest
    // one before it.
    const auto july = touch(dir, "The.Evening.Desk.2015.07.22.720p.HDTV.x264-DLX.mkv");
    // Day.month.year form: 05.07.2015 is 5 July 2015, which is episode 5 of season 2 with its July
    // dates.
    const auto dmy = touch(dir, "The.Evening.Desk.05.07.2015.mkv");
    const auto missing = touch(dir, "The Evening Desk 2016-02-20.mkv");  // no episode that day
    MetadataCache cache;
    MatchRun run = match_tv({july, dmy, missing}, cache);

    ASSERT_EQ(run.results.size(), 3u);
    // The wrong show's only season carries March 2015 dates, so none of the three dated files
    // match it.
    EXPECT_TRUE(run.has("  Tried The Evening Desk (2015): 0/3 matched"));
    EXPECT_TRUE(run.has("  Tried The Evening Desk (1999): 2/3 matched"));
    // Selection goes by matched count, so the less popular 1999 show wins by 2/3 to 0/3.
    EXPECT_TRUE(run.has("  Selected: The Evening Desk (1999) — 2/3 matched"));
    const MatchResult& a = run.for_file(july);
    ASSERT_TRUE(a.matched);
    EXPECT_EQ(a.season, 2);
    // Episode 22, because set_air_dates gave the n-th episode day n of the month.
    EXPECT_EQ(a.episodes, std::vector<int>{22});
    EXPECT_EQ(a.episode_data["air_date"], "2015-07-22");
    EXPECT_EQ(a.new_path.generic_string(),
              "The Evening Desk (1999)/Season 02/The Evening Desk - S02E22 - Title 22.mkv");
    EXPECT_EQ(run.for_file(dmy).episodes, std::vector<int>{5});
    EXPECT_FALSE(run.for_file(missing).matched);
    // The seasons are chosen by their start dates: season 1 and the specials are never needed.
    EXPECT_EQ(tmdb.count("/tv/800/season/1"), 0u);
    EXPECT_EQ(tmdb.count("/tv/800/season/0"), 0u);
    EXPECT_EQ(tmdb.count("/tv/800/season/2"), 1u);
}

TEST(AbsoluteNumbers, LaidEndToEndAcrossRegularSeasons) {
    FakeTmdb tmdb;
    json& show = tmdb.add_show(700, "Starlight Rangers", "2019-04-06");
    // The seasons have empty start dates, so here they differ only by number and episode count.
    list_seasons(show, {{0, ""}, {1, ""}, {2, ""}, {3, ""}, {4, ""}});
    tmdb.add_season(700, 0, 1, 5);  // specials do not count
    tmdb.add_season(700, 1, 1, 12);
    json& s2 = tmdb.add_season(700, 2, 1, 12);
    std::reverse(s2["episodes"].begin(), s2["episodes"].end());  // position follows the numbers
    tmdb.add_season(700, 3, 1, 13);
    tmdb.add_season(700, 4, 1, 13);
    tmdb.tv_search("Starlight Rangers", {700});

    TempDir dir;
    // Even with bracketed tags around it, '03' reads as absolute episode 3, which falls in season
    // 1.
    const auto e03 = touch(dir, "Rangers/[Kumo] Starlight Rangers - 03 [1080p][A1B2C3D4].mkv");
    const auto e12 = touch(dir, "Rangers/[Kumo] Starlight Rangers - 12 [1080p].mkv");
    // 13 is one past season 1's 12 episodes, so it becomes S02E01.
    const auto e13 = touch(dir, "Rangers/[Kumo] Starlight Rangers - 13 [1080p].mkv");
    // '25v2' is episode 25 with a version suffix. Seasons 1 and 2 hold 12 each, so 25 is the first
    // episode of season 3.
    const auto e25 = touch(dir, "Rangers/[Kumo] Starlight Rangers - 25v2 [1080p].mkv");
    // An E code with no season is also absolute: 37 − 12 − 12 = 13, the last of season 3's 13
    // episodes.
    const auto e37 = touch(dir, "Rangers/Starlight.Rangers.E37.720p.mkv");
    MetadataCache cache;
    MatchRun run = match_tv({e03, e12, e13, e25, e37}, cache);

    ASSERT_EQ(run.results.size(), 5u);
    struct Expect {
        fs::path file;
        int season;
        int episode;
    };
    // Each row gives the file, then the season and episode it should map to.
    for (const auto& x :
         {Expect{e03, 1, 3}, Expect{e12, 1, 12}, Expect{e13, 2, 1}, Expect{e25, 3, 1}, Expect{e37, 3, 13}}) {
        const MatchResult& r = run.for_file(x.file);
        SCOPED_TRACE(x.file.filename().string());
        ASSERT_TRUE(r.matched);
        EXPECT_EQ(r.season, x.season);
        EXPECT_EQ(r.episodes, std::vector<int>{x.episode});
        EXPECT_EQ(r.new_path.generic_string(),
                  fmt::format("Starlight Rangers (2019)/Season {:02}/Starlight Rangers - S{:02}E{:02} - Title {}.mkv",
                              x.season, x.season, x.episode, x.episode));
    }
    // Only the seasons up to the highest number are fetched, each once.
    EXPECT_EQ(tmdb.count("/tv/700/season/0"), 0u);
    EXPECT_EQ(tmdb.count("/tv/700/season/3"), 1u);
    EXPECT_EQ(tmdb.count("/tv/700/season/4"), 0u);

    // Past the last regular episode there is nothing to match; a repeated match needs no request.
    const auto beyond = touch(dir, "Rangers/Starlight Rangers - 99.mkv");
    // Counting from here isolates the requests of the second run.
    const std::size_t before = tmdb.total_requests();
    // The same cache is passed in, so e13 reuses the loaded seasons. 99 is past 12 + 12 + 13 = 37,
    // so season 4 is loaded, and with its 13 episodes the count still only reaches 50.
    MatchRun again = match_tv({e13, beyond}, cache);
    EXPECT_TRUE(again.for_file(e13).matched);
    EXPECT_FALSE(again.for_file(beyond).matched);
    EXPECT_EQ(tmdb.count("/tv/700/season/4"), 1u);
    // That season 4 fetch is the only new request.
    EXPECT_EQ(tmdb.total_requests(), before + 1);
}

TEST(SearchRetry, TvQueryWithoutTrailingYearOrCountry) {
    FakeTmdb tmdb;
    tmdb.add_show(57243, "Doctor Who", "2005-03-26", 50);
    tmdb.add_show(121, "Doctor Who", "1963-11-23", 90);
    tmdb.add_season(57243, 1, 1, 13);
    tmdb.add_season(121, 1, 1, 13);
    // The older show is ranked first and is more popular.
    tmdb.tv_search("Doctor Who", {121, 57243});
    tmdb.add_show(2316, "The Office", "2005-03-24");
    tmdb.add_season(2316, 2, 1, 22);
    tmdb.tv_search("The Office", {2316});

    TempDir dir;
    const auto who = touch(dir, "Doctor.Who.2005.S01E01.mkv");
    // Besides the country tag, the dotted 'S02.E03' form still reads as season 2, episode 3.
    const auto office = touch(dir, "The Office (US) - S02.E03.mkv");
    MetadataCache cache;
    MatchRun run = match_tv({who, office}, cache);
    // The fake knows only the bare names, so each parsed query finds nothing, and the retry
    // without the year or the country is what finds the show.
    EXPECT_EQ(tmdb.searched(),
              (std::vector<std::string>{"Doctor Who 2005", "Doctor Who", "The Office (US)", "The Office"}));
    EXPECT_TRUE(run.has("Searching TMDb for: Doctor Who"));
    // The removed year still ranks: the 2005 show wins over the more popular 1963 one.
    EXPECT_EQ(run.for_file(who).show_id, 57243);
    EXPECT_TRUE(run.for_file(office).matched);
    // The folder year comes from the show's first air date, and the '(US)' tag appears nowhere in
    // the new path.
    EXPECT_EQ(run.for_file(office).new_path.generic_string(),
              "The Office (2005)/Season 02/The Office - S02E03 - Title 3.mkv");
}

TEST(SearchRetry, MoviesUnknownNamesAndTrailingYears) {
    FakeTmdb tmdb;
    tmdb.add_movie(335984, "Blade Runner 2049", "2017-10-04");
    tmdb.movie_search("Blade Runner 2049", {335984});
    tmdb.add_movie(4100, "Moonfall Drift", "2011-05-01");
    tmdb.movie_search("Moonfall Drift", {4100});

    TempDir dir;
    // 2049 is no plausible year yet, so the parser leaves this name "unknown".
    const auto blade = touch(dir, "Blade.Runner.2049.2017.mkv");
    // A name the parser left unknown, wrapped in a group tag, a quality tag and a checksum tag. It
    // is searched once, already cleaned.
    const auto moon = touch(dir, "[Grp] Moonfall Drift [1080p] [AB12CD34].mkv");
    const auto none = touch(dir, "Nothing.Like.It.2003.mkv");
    MetadataCache cache;
    std::vector<std::string> lines;
    auto results = auto_match_movies({blade, moon, none}, cache, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(results.size(), 3u);
    // 'Blade Runner 2049 2017' finds nothing as parsed, and the retry splits off 2017 as the year.
    EXPECT_EQ(tmdb.searched(), (std::vector<std::string>{"Blade Runner 2049 2017", "Blade Runner 2049",
                                                         "Moonfall Drift", "Nothing Like It"}));
    EXPECT_TRUE(results[0].matched);
    EXPECT_EQ(results[0].new_path.generic_string(), "Blade Runner 2049 (2017)/Blade Runner 2049 (2017).mkv");
    EXPECT_TRUE(results[1].matched);
    EXPECT_EQ(results[1].movie_id, 4100);
    // Nothing to remove: one search, and the file keeps its parsed name and year.
    EXPECT_FALSE(results[2].matched);
    EXPECT_EQ(results[2].title, "Nothing Like It");
    EXPECT_EQ(results[2].year, 2003);
}

TEST(SearchRetry, QueriesTable) {
    struct Case {
        const char* query;
        std::optional<int> year;
        std::optional<SearchQuery> retry;
    };
    // Going by these rows, retry_query removes one trailing year, bare or in parentheses, and one
    // country tag, in round or square brackets or as two capital letters, in either order. A
    // removed year becomes the retry year unless a parsed year is passed. There is no retry when
    // nothing would change, when nothing would be left, for an implausible year such as 2999, or
    // for a lower-case word.
    const Case cases[] = {
        {"Doctor Who 2005", std::nullopt, SearchQuery{"Doctor Who", 2005}},
        {"Doctor Who (2005)", 2005, SearchQuery{"Doctor Who", 2005}},
        {"Doctor Who 2005", 2006, SearchQuery{"Doctor Who", 2006}},  // a parsed year stays
        {"The Office (US)", std::nullopt, SearchQuery{"The Office", std::nullopt}},
        {"The Office [UK] (2001)", std::nullopt, SearchQuery{"The Office", 2001}},
        {"The Office 2005 (US)", std::nullopt, SearchQuery{"The Office", 2005}},
        {"Show 1999 2005", std::nullopt, SearchQuery{"Show 1999", 2005}},  // one year only
        {"Doctor Who", std::nullopt, std::nullopt},
        {"1923", std::nullopt, std::nullopt},  // nothing would be left
        {"Show 2999", std::nullopt, std::nullopt},
        {"Show (us)", std::nullopt, std::nullopt},
        {"The Office US", std::nullopt, SearchQuery{"The Office", std::nullopt}},
        {"The Office UK 2001", std::nullopt, SearchQuery{"The Office", 2001}},
        {"Show Us", std::nullopt, std::nullopt},  // a word, not a country code
        {"US", std::nullopt, std::nullopt},
        {"Show2005", std::nullopt, std::nullopt},
    };
    // The query is streamed into the failure message to name the failing row.
    for (const auto& c : cases) EXPECT_EQ(retry_query(c.query, c.year), c.retry) << c.query;

    // unknown_movie_query cleans names left unknown by dropping bracketed parts and release words
    // such as REPACK, 10bit and 1920x1080.
    EXPECT_EQ(unknown_movie_query("Moonfall Drift [] [AB12CD34]", std::nullopt),
              (SearchQuery{"Moonfall Drift", std::nullopt}));
    // The passed year 1917 is the title itself, and the year in parentheses, 2019, becomes the
    // search year.
    EXPECT_EQ(unknown_movie_query("1917 (2019)", 1917), (SearchQuery{"1917", 2019}));
    EXPECT_EQ(unknown_movie_query("Some Film REPACK 10bit 1920x1080 (Director's Cut [v2])", std::nullopt),
              (SearchQuery{"Some Film", std::nullopt}));
    // When cleaning would leave nothing, the name comes back unchanged.
    EXPECT_EQ(unknown_movie_query("[Only Tags]", std::nullopt), (SearchQuery{"[Only Tags]", std::nullopt}));
}

// Builds a minimal parsed TV file for S01E01. Only the name and the year vary between uses.
ParsedMedia tv(const std::string& name, std::optional<int> year = std::nullopt) {
    ParsedMedia p;
    p.type = MediaType::tv;
    p.show_name = name;
    p.year = year;
    p.season = 1;
    p.episodes = {1};
    return p;
}

TEST(TvSteps, GroupKeysAndMergingOfBareGroups) {
    ParsedMedia by_tmdb = tv("Show", 2001);
    by_tmdb._hash_tmdb_id = 42;
    ParsedMedia by_imdb = tv("Show");
    by_imdb._hash_imdb_id = "tt01";
    // An id from the hash takes the place of the year in the key, even when a year was parsed.
    EXPECT_EQ(tv_steps::group_key(by_tmdb), "show|tmdb:42");
    EXPECT_EQ(tv_steps::group_key(by_imdb), "show|imdb:tt01");
    // A year in parentheses is taken out of the name and moved into the key.
    EXPECT_EQ(tv_steps::group_key(tv("The Office (2005)")), "the office|2005");
    EXPECT_EQ(tv_steps::group_key(tv("1923")), "1923|1923");
    // With no year and no id, the key is the lower-case name alone, called a bare key here.
    EXPECT_EQ(tv_steps::group_key(tv("Lost")), "lost");

    // "a" joins its one keyed group (even one whose name holds a "|"); "b" has two and stays.
    std::vector<ParsedMedia> parsed = {tv("A"), tv("A|Z", 2001), tv("B"), tv("B", 2001), tv("B", 2002), tv("A")};
    tv_steps::ShowGroups groups = tv_steps::group_by_show(parsed);
    // Groups are listed in order of first appearance, and the second "A" joins the existing "a"
    // group.
    EXPECT_EQ(groups.order, (std::vector<std::string>{"a", "a|z|2001", "b", "b|2001", "b|2002"}));
    std::vector<std::string> lines;
    tv_steps::merge_bare_groups(groups, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, std::vector<std::string>{"  Merged a into a|z|2001"});
    EXPECT_EQ(groups.order, (std::vector<std::string>{"a|z|2001", "b", "b|2001", "b|2002"}));
    // The keyed group's own file stays first, followed by the bare group's files in their order.
    // These are pointers into parsed, so that vector must not be resized while groups is in use.
    EXPECT_EQ(groups.files.at("a|z|2001"), (std::vector<ParsedMedia*>{&parsed[1], &parsed[0], &parsed[5]}));
    // The merged bare key is removed from files as well as from order.
    EXPECT_EQ(groups.files.count("a"), 0u);
}

TEST(TvSteps, LendFolderNamesOnlyFromHashOrTitleTag) {
    ParsedMedia tagged = tv("Found Show", 2010);
    tagged._path = "/media/x/a.mkv";
    tagged._source = IdentificationSource::metadata;
    ParsedMedia stray;  // "unknown" beside it: becomes TV with the lent name and year
    stray._path = "/media/x/b.mkv";
    ParsedMedia elsewhere;
    elsewhere._path = "/media/y/c.mkv";
    ParsedMedia by_folder = tv("Folder Show");
    by_folder._path = "/media/y/d.mkv";
    by_folder._source = IdentificationSource::folder;  // folder identifications lend nothing
    // parsed holds copies, and lend_folder_names changes them in place.
    std::vector<ParsedMedia> parsed = {tagged, stray, elsewhere, by_folder};
    std::vector<std::string> lines;
    tv_steps::lend_folder_names(parsed, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(parsed[1].type, MediaType::tv);
    EXPECT_EQ(parsed[1].show_name, "Found Show");
    EXPECT_EQ(parsed[1].year, 2010);
    // The only neighbour of c.mkv was identified by folder, so c.mkv stays unknown.
    EXPECT_EQ(parsed[2].type, MediaType::unknown);
    // Exactly one line is logged, and it names the file by its file name alone.
    EXPECT_EQ(lines, std::vector<std::string>{"  Inherited show name: b.mkv → Found Show"});
}

}  // namespace
}  // namespace kelvora
