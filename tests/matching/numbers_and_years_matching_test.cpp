// Real download layouts against the fake TMDb: files that hold several episodes, years that
// decide between titles of the same name (in the name or in the folders above it), and episode
// numbers that are read, never guessed.
#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/matching/tv_matcher_steps.h"
#include "kelvora/services/metadata_cache.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"
#include "match_run.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;
using testing::TempDir;

using testing::match_movies;
using testing::match_tv;
using testing::MatchRun;
using testing::touch;

// ---- Several episodes in one file ---------------------------------------------------------

TEST(MultiEpisodeFiles, RangeIsMatchedToAllItsEpisodesAndNamedFirstToLast) {
    FakeTmdb tmdb;
    tmdb.add_show(900, "Harbor Lights", "2011-09-01");
    tmdb.add_season(900, 3, 1, 10);
    tmdb.tv_search("Harbor Lights", {900});
    TempDir dir;
    const auto range = touch(dir, "Harbor.Lights.S03E01-E06.720p.HDTV.x264-GRP.mkv");
    const auto pair = touch(dir, "Harbor.Lights.S03E07E08.mkv");
    const auto single = touch(dir, "Harbor.Lights.S03E09.mkv");
    MetadataCache cache;
    MatchRun run = match_tv({range, pair, single}, cache);

    const MatchResult& r = run.for_file(range);
    ASSERT_TRUE(r.matched);
    EXPECT_EQ(r.episodes, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.episode_title, "Title 1");
    EXPECT_EQ(r.episode_data["episode_number"], 1);
    EXPECT_EQ(r.new_path.generic_string(), "Harbor Lights (2011)/Season 03/Harbor Lights - S03E01-E06 - Title 1.mkv");
    EXPECT_EQ(run.for_file(pair).new_path.generic_string(),
              "Harbor Lights (2011)/Season 03/Harbor Lights - S03E07-E08 - Title 7.mkv");
    EXPECT_EQ(run.for_file(single).new_path.generic_string(),
              "Harbor Lights (2011)/Season 03/Harbor Lights - S03E09 - Title 9.mkv");
}

// An absolute range ("Show - 11 ~ 14") as identification hands it over: every number of it,
// laid out over the regular seasons, within the season of its first episode.
TEST(MultiEpisodeFiles, AbsoluteRangeNamesEveryEpisodeOfItsFirstSeason) {
    FakeTmdb tmdb;
    json& show = tmdb.add_show(901, "Starlight Rangers", "2019-04-06");
    show["seasons"] = json::array({json{{"season_number", 1}}, json{{"season_number", 2}}});
    tmdb.add_season(901, 1, 1, 12);
    tmdb.add_season(901, 2, 1, 12);

    auto absolute = [](std::vector<int> numbers, const char* file) {
        ParsedMedia p;
        p.type = MediaType::tv;
        p.show_name = "Starlight Rangers";
        p.episodes = std::move(numbers);
        p.absolute = true;
        p._path = fs::path("/dl") / file;
        return p;
    };
    ParsedMedia within = absolute({2, 3, 4}, "Starlight Rangers - 02 ~ 04.mkv");
    ParsedMedia across = absolute({11, 12, 13, 14}, "Starlight Rangers - 11 ~ 14.mkv");
    ParsedMedia second = absolute({14, 15}, "Starlight Rangers - 14-15.mkv");
    std::vector<ParsedMedia*> group = {&within, &across, &second};
    MetadataCache cache;
    const tv_steps::Candidate c = tv_steps::try_candidate(show, "Starlight Rangers", group, cache, {});

    ASSERT_EQ(c.kept.size(), 3u);
    EXPECT_EQ(c.matched, 3);
    EXPECT_EQ(c.kept[0].season, 1);
    EXPECT_EQ(c.kept[0].episodes, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(c.kept[0].new_path.generic_string(),
              "Starlight Rangers (2019)/Season 01/Starlight Rangers - S01E02-E04 - Title 2.mkv");
    // The range runs into season 2: the file is named for the part in the season it starts in.
    EXPECT_EQ(c.kept[1].episodes, (std::vector<int>{11, 12}));
    EXPECT_EQ(c.kept[1].new_path.generic_string(),
              "Starlight Rangers (2019)/Season 01/Starlight Rangers - S01E11-E12 - Title 11.mkv");
    EXPECT_EQ(c.kept[2].season, 2);
    EXPECT_EQ(c.kept[2].episodes, (std::vector<int>{2, 3}));
}

// ---- Years that decide -------------------------------------------------------------------

TEST(YearsThatDecide, MovieFolderYearChoosesBetweenFilmsOfOneTitle) {
    FakeTmdb tmdb;
    tmdb.add_movie(2007, "Toy Story", "2007-05-01", 900);  // more popular, wrong
    tmdb.add_movie(862, "Toy Story", "1995-11-22", 60);
    tmdb.movie_search("Toy Story", {2007, 862});
    TempDir dir;
    const auto plain = touch(dir, "Movies/Toy Story (1995)/Toy Story [HDTV 720p].mkv");
    const auto release = touch(dir, "Movies/Toy.Story.1995.1080p.BluRay.x264-GRP/Toy.Story.1080p.BluRay.mkv");
    const auto other = touch(dir, "Movies/Toy Story (2007)/Toy Story.mkv");
    const auto unrelated = touch(dir, "Movies/Cars (2006)/Toy Story.mkv");  // the folder names another film
    MetadataCache cache;
    MatchRun run = match_movies({plain, release, other, unrelated}, cache);

    EXPECT_EQ(run.for_file(plain).movie_id, 862);
    EXPECT_EQ(run.for_file(plain).new_path.generic_string(), "Toy Story (1995)/Toy Story (1995).mkv");
    EXPECT_EQ(run.for_file(release).movie_id, 862);
    EXPECT_EQ(run.for_file(other).movie_id, 2007);
    EXPECT_EQ(run.for_file(unrelated).movie_id, 2007);  // no year: the popular one, as before
}

TEST(YearsThatDecide, ShowFolderYearChoosesBetweenShowsOfOneName) {
    FakeTmdb tmdb;
    tmdb.add_show(1992, "Breaking Bad", "1992-03-01", 900);  // more popular, and it has the episode too
    tmdb.add_season(1992, 1, 1, 10);
    tmdb.add_show(1396, "Breaking Bad", "2008-01-20", 40);
    tmdb.add_season(1396, 1, 1, 7);
    tmdb.tv_search("Breaking Bad", {1992, 1396});
    TempDir dir;
    const auto in_release = touch(dir, "TV/Breaking.Bad.2008.S01.1080p.BluRay.x264-GRP/Breaking.Bad.S01E01.1080p.mkv");
    const auto in_show = touch(dir, "TV/Breaking Bad (2008)/Breaking.Bad.S01E02.mkv");
    const auto named = touch(dir, "TV/Breaking.Bad.2008.S01E03.BluRay.mkv");
    for (const auto& file : {in_release, in_show, named}) {
        SCOPED_TRACE(file.filename().string());
        MetadataCache cache;
        MatchRun run = match_tv({file}, cache);
        ASSERT_TRUE(run.results[0].matched);
        EXPECT_EQ(run.results[0].show_id, 1396);
        EXPECT_EQ(run.results[0].year, 2008);
    }
    // Without a year anywhere the popular show stays the choice.
    const auto bare = touch(dir, "TV/Breaking.Bad.S01E04.mkv");
    MetadataCache cache;
    EXPECT_EQ(match_tv({bare}, cache).results[0].show_id, 1992);
}

// ---- Episode numbers are read, never guessed ---------------------------------------------

TEST(EpisodeNumbers, NumberedNamesAreNeverHandedAnEpisodeInOrder) {
    FakeTmdb tmdb;
    tmdb.add_show(57243, "Doctor Who", "2005-03-26");
    tmdb.add_season(57243, 6, 1, 13);
    tmdb.tv_search("Doctor Who", {57243});
    TempDir dir;
    // An episode marker with no show is that episode of the season folder.
    const auto coded = touch(dir, "Doctor Who/Season 06/E13 - The Wedding of River Song.mkv");
    const auto ep = touch(dir, "Doctor Who/Season 06/Ep. 02 - Day of the Moon.mkv");
    // A number that is read after the season folder is that episode of that season.
    const auto bare = touch(dir, "Doctor Who/Season 06/07.mkv");
    const auto dashed = touch(dir, "Doctor Who/Season 06/Doctor Who - 08.mkv");
    // A name holding a number that is not read as its episode: unmatched, with a line.
    const auto unread = touch(dir, "Doctor Who/Season 06/Night 3 of the Doctor.mkv");
    // No number at all: handed out in order, and marked so.
    const auto plain = touch(dir, "Doctor Who/Season 06/A Good Man Goes to War.mkv");
    MetadataCache cache;
    MatchRun run = match_tv({coded, ep, bare, dashed, unread, plain}, cache);

    EXPECT_FALSE(run.for_file(unread).matched);
    EXPECT_TRUE(run.has("  No episode number read from: Night 3 of the Doctor.mkv"));
    for (const auto& [file, episode] :
         {std::pair{coded, 13}, std::pair{ep, 2}, std::pair{bare, 7}, std::pair{dashed, 8}}) {
        const MatchResult& r = run.for_file(file);
        ASSERT_TRUE(r.matched) << file;
        EXPECT_EQ(r.season, 6);
        EXPECT_EQ(r.episodes, std::vector<int>{episode});
        EXPECT_FALSE(r.episode_in_order);
    }
    const MatchResult& guessed = run.for_file(plain);
    ASSERT_TRUE(guessed.matched);
    EXPECT_EQ(guessed.episodes, std::vector<int>{1});
    EXPECT_TRUE(guessed.episode_in_order);
    EXPECT_TRUE(run.has("  Sequential: A Good Man Goes to War.mkv → S06E01"));
}

// Once identification reads "E13" as a bare episode number, the season folder places it.
TEST(EpisodeNumbers, BareEpisodeNumberTakesTheSeasonAndShowOfItsFolders) {
    FakeTmdb tmdb;
    tmdb.add_show(57243, "Doctor Who", "2005-03-26");
    tmdb.add_season(57243, 6, 1, 13);
    ParsedMedia read;
    read.type = MediaType::tv;
    read.show_name = "Doctor Who";  // from the show folder
    read.season = 6;                // from the season folder
    read.episodes = {13};
    read._path = "/tv/Doctor Who/Season 06/E13 - The Wedding of River Song.mkv";
    read._source = IdentificationSource::folder;
    std::vector<ParsedMedia*> group = {&read};
    MetadataCache cache;
    const tv_steps::Candidate c = tv_steps::try_candidate(
        json{{"id", 57243}, {"name", "Doctor Who"}, {"first_air_date", "2005-03-26"}}, "Doctor Who", group, cache, {});
    ASSERT_EQ(c.kept.size(), 1u);
    EXPECT_TRUE(c.set_aside.empty());
    EXPECT_EQ(c.kept[0].new_path.generic_string(), "Doctor Who (2005)/Season 06/Doctor Who - S06E13 - Title 13.mkv");
}

// A name without a show in a generic folder is never searched for under the folder's name.
TEST(GenericFolders, NeverSearchedForAsAShow) {
    FakeTmdb tmdb;
    tmdb.add_show(1, "Downloads", "2020-01-01");
    tmdb.add_season(1, 1, 1, 5);
    tmdb.tv_search("Downloads", {1});
    tmdb.tv_search("Complete", {1});
    TempDir dir;
    const auto loose = touch(dir, "Downloads/S01E03.mkv");
    const auto in_season = touch(dir, "Downloads/Season 01/S01E01.mkv");
    const auto complete = touch(dir, "Complete/Season 02/05.mkv");
    MetadataCache cache;
    MatchRun run = match_tv({loose, in_season, complete}, cache);
    ASSERT_EQ(run.results.size(), 3u);
    for (const auto& r : run.results) EXPECT_FALSE(r.matched) << r.source;
    EXPECT_TRUE(tmdb.searched().empty());
}

TEST(EpisodeNumbers, WhatCountsAsANumberInAName) {
    struct Case {
        const char* file;
        const char* show;
        bool holds;
    };
    const Case cases[] = {
        {"E13 - The Wedding of River Song.mkv", "Doctor Who", true},
        {"Ep. 02 - Soul Hunter.mkv", "Babylon 5", true},
        {"Episode 4 - Title.mkv", "Show", true},
        {"part 03.mkv", "Show", true},
        {"Show.Title.103.720p.mkv", "Show", true},
        {"A Good Man Goes to War.mkv", "Doctor Who", false},
        {"Babylon 5 - Soul Hunter.mkv", "Babylon 5", false},  // the show's own number
        {"Pilot 1080p x264 DD5.1 H.264 AAC2.0.mkv", "Show", false},
        {"Pilot (2008) 1920x1080.mkv", "Show", false},
        {"Pilot [A1B2C3D4].mkv", "Show", false},
    };
    for (const auto& c : cases) {
        ParsedMedia p;
        p.show_name = c.show;
        p._path = fs::path("/tv/Show/Season 01") / c.file;
        EXPECT_EQ(holds_unread_number(p), c.holds) << c.file;
    }
}

}  // namespace
}  // namespace kelvora
