/*
 * Tests build_rename_plan and plan_entries_by_show with hand-made MatchResult values, some of them
 * backed by files in a temporary folder. A plan keeps only matched results, in input order. Each
 * entry goes either under a given root or beside its source. Subtitles found next to an existing
 * video get a destination built from the video's new stem. Subtitle pairing in a folder shared by
 * many videos is checked against find_matching_subtitles, and a long subtitle name must stay
 * within 255 bytes without splitting a UTF-8 character.
 */
#include "kelvora/renaming/rename_plan.h"

#include "fakes/file_tree.h"
#include "kelvora/identification/media_scanner.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Builds a MatchResult that counts as matched only when a new path is given, so match(source, "")
// stands for a file that found nothing, and build_rename_plan drops it.
MatchResult match(fs::path source, fs::path new_path) {
    MatchResult m;
    m.source = std::move(source);
    m.new_path = std::move(new_path);
    m.matched = !m.new_path.empty();
    return m;
}

TEST(RenamePlan, KeepsMatchedFilesInOrderUnderTheRootOrInPlace) {
    const fs::path episode = "Show (2010)/Season 01/Show - S01E02 - Title.mkv";
    // The middle result is unmatched, which is why every plan below has two entries; the last
    // source is relative and has no parent folder.
    const std::vector<MatchResult> matches = {
        match("/dl/Show.S01E02.mkv", episode), match("/dl/Unknown.mkv", ""),
        match("Movie.2010.mkv", "Movie (2010)/Movie (2010).mkv"),  // relative, no folder
    };
    struct Case {
        const char* name;
        fs::path dest_dir;
        std::vector<fs::path> destinations;
    };
    // In place, a destination is the source's folder joined with new_path: /dl plus the episode
    // path, while Movie.2010.mkv has an empty parent and so lands on new_path itself. Under a
    // root, dest_dir takes the place of that folder for both entries.
    const Case cases[] = {
        {"in place", "", {"/dl/Show (2010)/Season 01/Show - S01E02 - Title.mkv", "Movie (2010)/Movie (2010).mkv"}},
        {"under a root",
         "/media/TV",
         {"/media/TV/Show (2010)/Season 01/Show - S01E02 - Title.mkv", "/media/TV/Movie (2010)/Movie (2010).mkv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty dest_dir selects the in-place layout. Subtitle pairing is on by default here,
        // but pairing looks at the files beside the source and this test writes none.
        const std::vector<PlanEntry> plan = build_rename_plan(matches, c.dest_dir);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].source, "/dl/Show.S01E02.mkv");
        EXPECT_EQ(plan[1].source, "Movie.2010.mkv");
        EXPECT_EQ(plan[0].destination, c.destinations[0]);
        EXPECT_EQ(plan[1].destination, c.destinations[1]);
        EXPECT_EQ(plan[0].match_data.new_path, episode);
        EXPECT_TRUE(plan[0].subtitles.empty());  // the sources do not exist
    }
}

TEST(RenamePlan, SubtitlesTakeTheNewStemWithTheirCarriedSuffix) {
    struct Case {
        const char* name;
        std::string video;
        std::vector<std::string> subtitles;  // on disk beside the video
        std::vector<std::string> expected;   // destination names, in path order
    };
    // Expected names are in path order, which is byte order: in the first case .EN sorts before
    // .srt because 'E' is below 's', so the tagged subtitle comes first. Whatever follows the
    // video's own stem in a subtitle name is carried onto the new stem, with the extension exactly
    // as written. A video stem with extra tags such as 720p is not a prefix of the subtitle, so
    // the pair is made but the tag is dropped.
    const Case cases[] = {
        {"plain and tagged",
         "Show.S01E02.mkv",
         {"Show.S01E02.srt", "Show.S01E02.EN.forced.srt"},
         {"Show - S01E02 - Title.EN.forced.srt", "Show - S01E02 - Title.srt"}},
        {"tag of a video with extra tags is not carried",
         "Show.S01E02.720p.mkv",
         {"Show.S01E02.en.srt"},
         {"Show - S01E02 - Title.srt"}},
        {"extension case as written", "Show.S01E02.mkv", {"Show.S01E02.en.SRT"}, {"Show - S01E02 - Title.en.SRT"}},
        {"bytes that are not UTF-8 kept",
         "Sh\xffw.S01E02.mkv",
         {"Sh\xffw.S01E02.fr\xe9.srt"},
         {"Show - S01E02 - Title.fr\xe9.srt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "dl";
        write_file(folder / c.video, "v");
        for (const std::string& s : c.subtitles) write_file(folder / s, "s");
        // A subtitle of another episode in the same folder; the exact expected lists show it is
        // never paired.
        write_file(folder / "Other.S01E03.srt", "s");

        // The new path is relative and dest_dir is left out, so the new folders go under the
        // download folder itself, which is what the parent_path checks below expect.
        const auto plan = build_rename_plan({match(folder / c.video, "Show/Season 01/Show - S01E02 - Title.mkv")});
        ASSERT_EQ(plan.size(), 1u);
        std::vector<std::string> got;
        for (const SubtitleMove& move : plan[0].subtitles) {
            EXPECT_EQ(move.source.parent_path(), folder);
            EXPECT_EQ(move.destination.parent_path(), folder / "Show/Season 01");
            got.push_back(move.destination.filename().native());
        }
        EXPECT_EQ(got, c.expected);

        // A third argument of false turns subtitle pairing off even though matching subtitles are
        // on disk.
        const auto without =
            build_rename_plan({match(folder / c.video, "Show/Season 01/Show - S01E02 - Title.mkv")}, "", false);
        ASSERT_EQ(without.size(), 1u);
        EXPECT_TRUE(without[0].subtitles.empty());
    }
}

TEST(RenamePlan, ALongSubtitleNameKeepsItsTagAndExtensionWithin255Bytes) {
    TempDir dir;
    const fs::path folder = dir / "dl";
    write_file(folder / "Show.S01E02.mkv", "v");
    write_file(folder / "Show.S01E02.en.forced.srt", "s");
    // A video name of 250 bytes (two-byte letters): it fits, its subtitle's would not.
    std::string title;
    while (title.size() < 250 - 4 - 20) title += "\xc3\xa9";
    // The loop stops at 226 bytes (113 two-byte letters), so the video name is 16 + 226 + 4 = 246
    // bytes. The subtitle would need 16 + 226 + 14 = 256 bytes, one over the limit, so its stem
    // has to be shortened.
    const std::string video_name = "Show - S01E02 - " + title + ".mkv";
    ASSERT_LE(video_name.size(), 255u);

    const auto plan = build_rename_plan({match(folder / "Show.S01E02.mkv", fs::path("Show/Season 01") / video_name)});
    ASSERT_EQ(plan.size(), 1u);
    ASSERT_EQ(plan[0].subtitles.size(), 1u);
    const std::string name = plan[0].subtitles[0].destination.filename().native();
    EXPECT_LE(name.size(), 255u);
    // The tag and the extension survive whole; only the stem is cut.
    EXPECT_EQ(name.substr(name.size() - 14), ".en.forced.srt");
    EXPECT_EQ(name.rfind("Show - S01E02 - \xc3\xa9", 0), 0u);
    // The last byte before the suffix must not be a UTF-8 lead byte (top two bits 11), which would
    // mean a two-byte letter lost its second byte.
    EXPECT_NE(static_cast<unsigned char>(name[name.size() - 15]) & 0xC0, 0xC0u) << "cut inside a character";
}

TEST(RenamePlan, InPlaceAFileAlreadyInTheLibraryLayoutIsNotNestedAgain) {
    const fs::path episode = "Show (2012)/Season 01/Show - S01E01 - Title.mkv";
    const fs::path movie = "Movie (2010)/Movie (2010).mkv";
    struct Case {
        const char* name;
        fs::path source, new_path, destination;
    };
    // A source already in folders named like new_path's leading folders is filed under the folder
    // above them (/lib), not nested a second time. A folder named differently (Show rather than
    // Show (2012)) does not count, so the whole new path goes beneath it.
    const Case cases[] = {
        {"episode filed already", "/lib/Show (2012)/Season 01/Show - S01E01 - Title.mkv", episode, "/lib" / episode},
        {"episode under a season folder of a plain folder", "/dl/Show/Season 01/x.mkv", episode,
         "/dl/Show/Season 01" / episode},
        {"movie filed already", "/lib/Movie (2010)/Movie (2010).mkv", movie, "/lib" / movie},
        {"a download folder", "/dl/x.mkv", episode, "/dl" / episode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = build_rename_plan({match(c.source, c.new_path)});
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].destination, c.destination);
        // A second run over the result lands on the same path.
        const auto again = build_rename_plan({match(plan[0].destination, c.new_path)});
        EXPECT_EQ(again[0].destination, c.destination);
    }
}

// One folder holds many videos and the subtitles of all of them: the plan, which lists the folder
// once, pairs exactly what pairing each video on its own would pair, in the same order.
TEST(RenamePlan, SharedFolderPairsAsEachVideoAlone) {
    TempDir dir;
    const fs::path folder = dir / "dl";
    // The videos differ in case, extra tags, bare titles and a byte that is not UTF-8, so their
    // stems overlap: Show.mkv is a prefix of most subtitle names here.
    const std::vector<std::string> videos = {
        "Show.S01E01.mkv",  "show.s01e01.720p.mkv", "Show.S01E02.720p.WEB.mkv", "Show.mkv",
        "Other.S01E01.mkv", "Sh\xffw.S01E03.mkv",   "Show.S01E10.mkv",
    };
    // The subtitles mix tagged and untagged names, near-misses such as S01E1 and a different
    // separator, a non-subtitle .nfo and one file inside a subfolder. The test fixes no pairs
    // itself; it only requires that the plan agree with the per-video search.
    const std::vector<std::string> subtitles = {
        "Show.S01E01.srt",
        "Show.S01E01.en.srt",
        "show.s01e01.EN.forced.ass",
        "Show.S01E01.720p.srt",
        "Show.S01E02.srt",
        "Show.S01E02.pt-br.srt",
        "Show.S01E02.720p.en.vtt",
        "Show.S01E02.notatag.srt",
        "Show.srt",
        "Show.en.srt",
        "Show.S01E1.srt",
        "Show.S01E10.en.srt",
        "Show - S01E01.srt",
        "Other.S01E01.sdh.sub",
        "Sh\xffw.S01E03.fr.srt",
        "SH\xffW.S01E03.srt",
        "Show.S01E01.nfo",
        "sub/Show.S01E01.srt",
    };
    std::vector<MatchResult> matches;
    for (const std::string& v : videos) {
        write_file(folder / v, "v");
        matches.push_back(match(folder / v, "Show/Season 01/" + v));
    }
    // This entry must still appear in the plan, with the same subtitles the single-file search
    // gives for it.
    matches.push_back(match(folder / "Gone.S01E01.mkv", "Show/Season 01/Gone.mkv"));  // not on disk
    for (const std::string& s : subtitles) write_file(folder / s, "s");
    // A symbolic link and a directory, both named like subtitles, so the shared listing must treat
    // them as the per-video search does.
    fs::create_symlink(folder / "Show.S01E01.srt", folder / "Show.S01E01.link.srt");
    fs::create_directory(folder / "Show.S01E01.dir.srt");

    // Called without dest_dir, so every entry's subtitles come from the one shared folder.
    const std::vector<PlanEntry> plan = build_rename_plan(matches);
    ASSERT_EQ(plan.size(), matches.size());
    std::size_t paired = 0;
    for (const PlanEntry& entry : plan) {
        std::vector<fs::path> got;
        for (const SubtitleMove& move : entry.subtitles) got.push_back(move.source);
        // Order matters as well as membership, since the vectors compare element by element.
        EXPECT_EQ(got, find_matching_subtitles(entry.source)) << entry.source;
        paired += got.size();
    }
    EXPECT_GT(paired, 10u);  // the table exercises pairing, not only its absence
}

TEST(RenamePlan, EntriesGroupedByShowInOrderOfFirstAppearance) {
    std::vector<PlanEntry> plan;
    // Ids 7, 3 and 9 first appear in that order, and the movie has no show id.
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::optional<long long>>>{
             {"a1", 7}, {"b1", 3}, {"movie", std::nullopt}, {"a2", 7}, {"c1", 9}, {"b2", 3}}) {
        PlanEntry entry;
        entry.source = name;
        entry.match_data.show_id = id;
        plan.push_back(entry);
    }
    // Expected result: show 7 with a1 and a2, then 3 with b1 and b2, then 9 with c1. The entry
    // without an id is left out of every group.
    const std::vector<ShowEntries> shows = plan_entries_by_show(plan);
    std::vector<std::pair<long long, std::vector<fs::path>>> got;
    for (const ShowEntries& show : shows) {
        got.push_back({show.show_id, {}});
        for (const PlanEntry& e : show.entries) got.back().second.push_back(e.source);
    }
    const std::vector<std::pair<long long, std::vector<fs::path>>> expected = {
        {7, {"a1", "a2"}}, {3, {"b1", "b2"}}, {9, {"c1"}}};
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kelvora
