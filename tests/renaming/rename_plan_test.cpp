#include "kelvora/renaming/rename_plan.h"

#include "fakes/file_tree.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

MatchResult match(fs::path source, fs::path new_path) {
    MatchResult m;
    m.source = std::move(source);
    m.new_path = std::move(new_path);
    m.matched = !m.new_path.empty();
    return m;
}

TEST(RenamePlan, KeepsMatchedFilesInOrderUnderTheRootOrInPlace) {
    const fs::path episode = "Show (2010)/Season 01/Show - S01E02 - Title.mkv";
    const std::vector<MatchResult> matches = {
        match("/dl/Show.S01E02.mkv", episode),
        match("/dl/Unknown.mkv", ""),
        match("Movie.2010.mkv", "Movie (2010)/Movie (2010).mkv"),  // relative, no folder
    };
    struct Case {
        const char* name;
        fs::path dest_dir;
        std::vector<fs::path> destinations;
    };
    const Case cases[] = {
        {"in place", "", {"/dl/Show (2010)/Season 01/Show - S01E02 - Title.mkv", "Movie (2010)/Movie (2010).mkv"}},
        {"under a root", "/media/TV",
         {"/media/TV/Show (2010)/Season 01/Show - S01E02 - Title.mkv", "/media/TV/Movie (2010)/Movie (2010).mkv"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    const Case cases[] = {
        {"plain and tagged", "Show.S01E02.mkv", {"Show.S01E02.srt", "Show.S01E02.EN.forced.srt"},
         {"Show - S01E02 - Title.EN.forced.srt", "Show - S01E02 - Title.srt"}},
        {"tag of a video with extra tags is not carried", "Show.S01E02.720p.mkv", {"Show.S01E02.en.srt"},
         {"Show - S01E02 - Title.srt"}},
        {"extension case as written", "Show.S01E02.mkv", {"Show.S01E02.en.SRT"}, {"Show - S01E02 - Title.en.SRT"}},
        {"bytes that are not UTF-8 kept", "Sh\xffw.S01E02.mkv", {"Sh\xffw.S01E02.fr\xe9.srt"},
         {"Show - S01E02 - Title.fr\xe9.srt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir / "dl";
        write_file(folder / c.video, "v");
        for (const std::string& s : c.subtitles) write_file(folder / s, "s");
        write_file(folder / "Other.S01E03.srt", "s");

        const auto plan = build_rename_plan({match(folder / c.video, "Show/Season 01/Show - S01E02 - Title.mkv")});
        ASSERT_EQ(plan.size(), 1u);
        std::vector<std::string> got;
        for (const SubtitleMove& move : plan[0].subtitles) {
            EXPECT_EQ(move.source.parent_path(), folder);
            EXPECT_EQ(move.destination.parent_path(), folder / "Show/Season 01");
            got.push_back(move.destination.filename().native());
        }
        EXPECT_EQ(got, c.expected);

        const auto without = build_rename_plan({match(folder / c.video, "Show/Season 01/Show - S01E02 - Title.mkv")}, "", false);
        ASSERT_EQ(without.size(), 1u);
        EXPECT_TRUE(without[0].subtitles.empty());
    }
}

}  // namespace
}  // namespace kelvora
