/*
 * Tests the clean-up that follows a move run. Leftover files in source folders go to the desktop
 * trash and emptied folders are removed, but only within the folders the moved videos came from
 * and the roots handed in. The helpers write each moved video at its destination only, as if the
 * run had moved it, and turn relative names into paths under a temporary folder. Direct calls of
 * _cleanup_residual_files and _cleanup_empty_folders check counts, status lines and trash records.
 * Calls of execute_rename_plan check that a home folder, a file system root, copy runs and runs
 * that moved nothing are left alone.
 */
#include "kelvora/renaming/source_cleanup.h"

#include "fakes/file_tree.h"
#include "kelvora/renaming/plan_executor.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Move {
    std::string from, to;  // relative to the test folder; `to` exists (the run moved it there)
};

// Writes only each destination, never the source, so the disk looks as it would after a completed
// move; each plan entry pairs the two paths.
std::vector<PlanEntry> moved(const TempDir& dir, const std::vector<Move>& moves) {
    std::vector<PlanEntry> plan;
    for (const Move& m : moves) {
        write_file(dir / m.to, "video");
        plan.push_back(plan_entry(dir / m.from, dir / m.to));
    }
    return plan;
}

// An empty list gives no roots, the case where clean-up is limited to the source folders
// themselves.
std::vector<fs::path> under(const TempDir& dir, const std::vector<std::string>& rel) {
    std::vector<fs::path> out;
    for (const std::string& r : rel) out.push_back(dir / r);
    return out;
}

TEST(CleanupResidual, DeletesLeftoversOnlyWhereNoVideoRemainsAndWithinTheRoots) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // present after the moves, besides the moved videos
        std::vector<std::string> empty_dirs;
        std::vector<Move> moves;
        std::vector<std::string> roots;
        int deleted;
        std::vector<std::string> remaining;  // every file afterwards
        std::vector<std::string> gone_dirs;
    };
    // In the first case info.nfo, cover.jpg and readme.txt go to the trash (3) while notes.md
    // stays, so only some files count as leftovers; the empty Subs folder goes too. Any video left
    // below a folder, whether a sample or the moved file itself when renamed in place, stops all
    // deletion there. Files sitting directly in a handed-in root (top.TXT, keep.md) stay in every
    // case; only folders below it that held a moved video are cleaned.
    const Case cases[] = {
        {"emptied release folder",
         {"dl/Show.S01E01/info.nfo", "dl/Show.S01E01/cover.jpg", "dl/Show.S01E01/readme.txt",
          "dl/Show.S01E01/notes.md"},
         {"dl/Show.S01E01/Subs"},
         {{"dl/Show.S01E01/Show.S01E01.mkv", "TV/Show/ep1.mkv"}},
         {"dl"},
         3,
         {"TV/Show/ep1.mkv", "dl/Show.S01E01/notes.md"},
         {"dl/Show.S01E01/Subs"}},
        {"a sample video remains below",
         {"dl/Show.S01E01/info.nfo", "dl/Show.S01E01/Sample/sample.mkv"},
         {"dl/Show.S01E01/Subs"},
         {{"dl/Show.S01E01/Show.S01E01.mkv", "TV/Show/ep1.mkv"}},
         {"dl"},
         0,
         {"TV/Show/ep1.mkv", "dl/Show.S01E01/Sample/sample.mkv", "dl/Show.S01E01/info.nfo"},
         {}},
        {"renamed in place",
         {"dl/readme.txt"},
         {},
         {{"dl/Show.S01E01.mkv", "dl/Show (2010)/Season 01/x.mkv"}},
         {"dl"},
         0,
         {"dl/Show (2010)/Season 01/x.mkv", "dl/readme.txt"},
         {}},
        {"renamed in place inside the release folder",
         {"dl/Show.S01E01/info.nfo"},
         {},
         {{"dl/Show.S01E01/Show.S01E01.mkv", "dl/Show.S01E01/Show (2010)/Season 01/x.mkv"}},
         {"dl"},
         0,
         {"dl/Show.S01E01/Show (2010)/Season 01/x.mkv", "dl/Show.S01E01/info.nfo"},
         {}},
        {"two releases in the handed-in folder",
         {"dl/A.S01E01/a.nfo", "dl/B.2001/b.jpeg", "dl/top.TXT", "dl/keep.md"},
         {},
         {{"dl/A.S01E01/A.S01E01.mkv", "TV/a.mkv"}, {"dl/B.2001/B.2001.1080p.mkv", "TV/b.mkv"}},
         {"dl"},
         2,
         {"TV/a.mkv", "TV/b.mkv", "dl/keep.md", "dl/top.TXT"},
         {}},
        {"the release folders handed in",
         {"dl/A.S01E01/a.nfo", "dl/B.2001/b.jpeg", "dl/top.TXT"},
         {},
         {{"dl/A.S01E01/A.S01E01.mkv", "TV/a.mkv"}, {"dl/B.2001/B.2001.1080p.mkv", "TV/b.mkv"}},
         {"dl/A.S01E01", "dl/B.2001"},
         2,
         {"TV/a.mkv", "TV/b.mkv", "dl/top.TXT"},
         {}},
        {"no roots: only the source folders",
         {"dl/A.S01E01/a.nfo", "dl/B.2001/b.jpeg", "dl/top.TXT"},
         {},
         {{"dl/A.S01E01/A.S01E01.mkv", "TV/a.mkv"}, {"dl/B.2001/B.2001.1080p.mkv", "TV/b.mkv"}},
         {},
         2,
         {"TV/a.mkv", "TV/b.mkv", "dl/top.TXT"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& f : c.files) write_file(dir / f, "x");
        for (const std::string& d : c.empty_dirs) fs::create_directories(dir / d);
        const std::vector<PlanEntry> plan = moved(dir, c.moves);
        std::vector<std::string> status;
        std::vector<FileOpResult> trashed;
        // One status line and one trash record are expected per deleted file, so all three counts
        // must agree.
        const int deleted = _cleanup_residual_files(
            plan, [&](const std::string& line) { status.push_back(line); }, under(dir, c.roots),
            [&](const FileOpResult& r) { trashed.push_back(r); });
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(static_cast<int>(status.size()), c.deleted);
        for (const std::string& line : status) EXPECT_EQ(line.rfind("  Moved to trash: ", 0), 0u) << line;
        // Each one is in the trash, with its record, where the result says.
        ASSERT_EQ(static_cast<int>(trashed.size()), c.deleted);
        for (const FileOpResult& r : trashed) {
            EXPECT_EQ(r.action, "trash");
            EXPECT_EQ(read_file(r.destination), "x");
            // Each trashed file lands in the trash's files folder with a matching .trashinfo under
            // info, the layout of the freedesktop.org trash.
            EXPECT_EQ(r.destination.parent_path(), testing::home_trash() / "files");
            EXPECT_TRUE(
                fs::exists(testing::home_trash() / "info" / (r.destination.filename().native() + ".trashinfo")));
            EXPECT_FALSE(fs::exists(r.source));
            // Removes the checked copy from the trash so this case's files do not stay there for
            // later cases.
            fs::remove(r.destination);
        }
        // With the trash entries gone, the tree must hold exactly the listed files.
        EXPECT_EQ(files_below(dir.path()), c.remaining);
        for (const std::string& d : c.gone_dirs) EXPECT_FALSE(fs::exists(dir / d)) << d;
    }
}

TEST(CleanupEmptyFolders, RemovesOnlyTheEmptiedReleaseFolderAndWhatIsBelowIt) {
    struct Case {
        const char* name;
        std::vector<std::string> roots;
        std::vector<std::string> status;  // sorted
    };
    // With dl handed in, removal climbs from the emptied Show.S01E01 to its season pack Show.S01
    // and to everything empty below that, Extras and Extras/Empty. dl/Other/Empty stays because no
    // moved video came from Other. Without roots, only the folder the video left is removed.
    const Case cases[] = {
        {"a season pack inside the handed-in folder",
         {"dl"},
         {"  Removed empty folder: Empty", "  Removed empty folder: Extras", "  Removed empty folder: Show.S01",
          "  Removed empty folder: Show.S01E01"}},
        {"no roots: the source folder only", {}, {"  Removed empty folder: Show.S01E01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "dl/Show.S01/Show.S01E01");
        fs::create_directories(dir / "dl/Show.S01/Extras/Empty");
        fs::create_directories(dir / "dl/Other/Empty");
        const std::vector<PlanEntry> plan = moved(dir, {{"dl/Show.S01/Show.S01E01/Show.S01E01.mkv", "TV/ep.mkv"}});
        std::vector<std::string> status;
        const int removed = _cleanup_empty_folders(
            plan, [&](const std::string& line) { status.push_back(line); }, under(dir, c.roots));
        // The returned count equals the number of status lines.
        EXPECT_EQ(removed, static_cast<int>(c.status.size()));
        ASSERT_FALSE(status.empty());
        if (c.status.size() > 1) {
            // Extras/Empty is the deepest folder, so it is removed, and reported, before its
            // parent.
            EXPECT_EQ(status.front(), "  Removed empty folder: Empty");  // deepest first
        }
        // The test fixes no order among the other lines, so they are compared after sorting.
        std::sort(status.begin(), status.end());
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(fs::is_directory(dir / "dl/Other/Empty"));  // not a release folder
    }
}

TEST(CleanupBound, AHomeTreeBesideTheMovedShowSurvives) {
    struct Case {
        const char* name;
        std::vector<std::string> roots;
    };
    const Case cases[] = {{"the home folder handed in", {"home"}},
                          {"a folder above home handed in", {"."}},
                          {"the release folder handed in", {"home/Show.S01E01"}},
                          {"nothing handed in", {}}};
    // One home path for every case: the desktop trash reads the home folder once per process.
    TempDir dir;
    // HOME points into the temporary folder, so the home tree and the trash the clean-up uses are
    // both under the test's control.
    testing::ScopedEnv home("HOME", (dir / "home").native());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds the home tree and clears the destination, since the previous case
        // moved the video and removed its release folder.
        fs::remove_all(dir / "home");
        fs::remove_all(dir / "media");
        write_file(dir / "home/Pictures/photo.jpg", "p");
        write_file(dir / "home/notes.txt", "n");
        write_file(dir / "home/cover.png", "c");
        fs::create_directories(dir / "home/Documents");
        write_file(dir / "home/Show.S01E01/Show.S01E01.mkv", "v");
        write_file(dir / "home/Show.S01E01/info.nfo", "i");

        // Moves the one video out of the home tree with the case's roots. The home's own picture,
        // notes, cover and empty Documents folder must stay, even when home or a folder above it
        // is a root.
        const RunStats stats =
            execute_rename_plan({plan_entry(dir / "home/Show.S01E01/Show.S01E01.mkv", dir / "media/Show/ep1.mkv")},
                                Operation::rename, ConflictStrategy::skip, {}, {}, {}, under(dir, c.roots));
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(files_below(dir.path()), (std::vector<std::string>{"home/Pictures/photo.jpg", "home/cover.png",
                                                                     "home/notes.txt", "media/Show/ep1.mkv"}));
        EXPECT_TRUE(fs::is_directory(dir / "home/Documents"));
        // The release folder, emptied of its video and of info.nfo, is removed in every case,
        // including when no roots are given.
        EXPECT_FALSE(fs::exists(dir / "home/Show.S01E01"));
    }
}

TEST(CleanupBound, NeverCleansAFileSystemRoot) {
    TempDir dir;
    const fs::path mount = dir / "Show.S01E01";  // named like the release, yet a mount point
    testing::SmallTmpfs tmpfs(mount);
    // Mounting needs privileges; without them the test is skipped instead of failed.
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    write_file(mount / "Show.S01E01.mkv", "v");
    write_file(mount / "info.nfo", "i");
    fs::create_directories(mount / "Empty");

    // The mount point is both the root handed in and the source's folder.
    const RunStats stats = execute_rename_plan({plan_entry(mount / "Show.S01E01.mkv", dir / "TV/ep.mkv")},
                                               Operation::rename, ConflictStrategy::skip, {}, {}, {}, {mount});
    EXPECT_EQ(stats.completed, 1);
    // The counts are zero rather than empty: clean-up runs but stops at the file system root, so
    // info.nfo and the Empty folder stay.
    EXPECT_EQ(stats.residual_files_deleted, 0);
    EXPECT_EQ(stats.empty_folders_removed, 0);
    EXPECT_EQ(files_below(mount), std::vector<std::string>{"info.nfo"});
    EXPECT_TRUE(fs::is_directory(mount / "Empty"));
}

TEST(CleanupRuns, OnlyAfterAMoveRunThatMovedSomething) {
    struct Case {
        const char* name;
        std::string mode;
        bool destination_taken;
    };
    // A copy run never takes its sources away, and with skip and a taken destination the move does
    // nothing; in neither case does clean-up run.
    const Case cases[] = {{"copy run", "copy", false}, {"every move skipped", "rename", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "dl/Show/ep.mkv", "v");
        write_file(dir / "dl/Show/info.nfo", "i");
        if (c.destination_taken) write_file(dir / "TV/ep.mkv", "other");
        fs::create_directories(dir / "dl/Show/Subs");

        std::vector<std::string> status;
        const RunStats stats = execute_rename_plan(
            {plan_entry(dir / "dl/Show/ep.mkv", dir / "TV/ep.mkv")}, *parse_operation(c.mode), ConflictStrategy::skip,
            {}, [&](const std::string& line) { status.push_back(line); }, {}, {dir / "dl"});
        // Unset optionals, not zeros, mark that clean-up did not run at all.
        EXPECT_FALSE(stats.residual_files_deleted.has_value());
        EXPECT_FALSE(stats.empty_folders_removed.has_value());
        EXPECT_EQ(std::count(status.begin(), status.end(), "Cleaning up source folders..."), 0);
        EXPECT_TRUE(fs::exists(dir / "dl/Show/info.nfo"));
        EXPECT_TRUE(fs::is_directory(dir / "dl/Show/Subs"));
    }
}

TEST(PathDepth, CountsComponentsWithTheRootAsOne) {
    // The root counts as one component, so / is 1 and /dl/Show is 3. Empty and . are 0, and ./dl
    // is 1, so a leading . adds nothing.
    const std::pair<const char*, std::size_t> cases[] = {{"/", 1}, {"/dl/Show", 3}, {"dl/Show", 2},
                                                         {"", 0},  {".", 0},        {"./dl", 1}};
    for (const auto& [path, depth] : cases) EXPECT_EQ(_path_depth(path), depth) << path;
}

}  // namespace
}  // namespace kelvora
