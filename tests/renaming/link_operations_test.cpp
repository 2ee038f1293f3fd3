// Hard links, reflinks and symbolic links on real file systems: what a run makes, what it records,
// what it does where a link cannot be made, and what undo takes back (only the run's own links).

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"
#include "kelvora/renaming/undo.h"

#include "fakes/file_tree.h"
#include "fakes/loop_image.h"
#include "fakes/small_tmpfs.h"
#include "fakes/status_recorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;

bool same_inode(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

json newest_manifest(const fs::path& logs) { return json::parse(read_file(get_undo_manifests(logs).at(0))); }

// A download folder with a video, its subtitle and the clutter a move would clean up.
struct Download {
    fs::path video, subtitle, nfo;
    explicit Download(const fs::path& folder)
        : video(folder / "Show.S01E01.mkv"), subtitle(folder / "Show.S01E01.en.srt"), nfo(folder / "info.nfo") {
        write_file(video, "video bytes");
        write_file(subtitle, "subtitle bytes");
        write_file(nfo, "release info");
    }
    PlanEntry entry(const fs::path& show) const {
        return plan_entry(video, show / "Show - S01E01.mkv", {{subtitle, show / "Show - S01E01.en.srt"}});
    }
};

// Each link operation makes its kind of entry for the video and its subtitle, leaves the download
// and its folder exactly as they were (no clean-up), records what undo needs, and undo removes
// exactly those entries.
TEST(LinkOperations, EachOperationLinksVideoAndSubtitleAndUndoRemovesOnlyTheLinks) {
    struct Case {
        Operation op;
        const char* words;
    };
    for (const Case& c : {Case{Operation::hardlink, "hard link"}, Case{Operation::symlink, "symbolic link"}}) {
        SCOPED_TRACE(c.words);
        TempDir dir;
        const Download dl(dir / "dl/Show.S01E01");
        const fs::path show = dir / "TV/Show/Season 01", logs = dir / "logs";
        Recorder status;
        const RunStats stats = execute_rename_plan({dl.entry(show)}, c.op, ConflictStrategy::skip, {},
                                                   status.callback(), logs, {dir / "dl"});
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_FALSE(stats.residual_files_deleted.has_value());  // no clean-up for links
        EXPECT_EQ(status.lines.at(0), std::string("[1/1] Show.S01E01.mkv \u2192 Show - S01E01.mkv (") + c.words + ")");
        EXPECT_EQ(read_file(dl.nfo), "release info");
        EXPECT_EQ(read_file(dl.video), "video bytes");
        EXPECT_EQ(read_file(show / "Show - S01E01.mkv"), "video bytes");
        EXPECT_EQ(read_file(show / "Show - S01E01.en.srt"), "subtitle bytes");

        const json doc = newest_manifest(logs);
        EXPECT_EQ(doc["mode"], to_text(c.op));
        ASSERT_EQ(doc["results"].size(), 2u);
        for (const json& element : doc["results"]) EXPECT_EQ(element["action"], to_text(c.op));
        const json& video = doc["results"][0];
        if (c.op == Operation::hardlink) {
            // The action and the two paths are all undo needs: the link is the run's while it is
            // the same file as its source.
            EXPECT_TRUE(same_inode(dl.video, show / "Show - S01E01.mkv"));
            EXPECT_FALSE(video.contains("target"));
        } else {
            EXPECT_EQ(fs::read_symlink(show / "Show - S01E01.mkv"), dl.video);
            EXPECT_TRUE(dl.video.is_absolute());
            EXPECT_EQ(video["target"], dl.video.native());
        }

        Recorder undo;
        const UndoStats undone = undo_last_operation(logs, undo.callback());
        EXPECT_EQ(undone.restored, 2);
        EXPECT_EQ(undone.errors, 0);
        EXPECT_EQ(undo.lines, (std::vector<std::string>{"  Removed link: Show - S01E01.en.srt",
                                                        "  Removed link: Show - S01E01.mkv"}));
        EXPECT_TRUE(files_below(dir / "TV").empty());
        EXPECT_EQ(files_below(dir / "dl").size(), 3u);
        EXPECT_EQ(read_file(dl.video), "video bytes");
        EXPECT_TRUE(get_undo_manifests(logs).empty());
    }
}

// Undo removes a link only while it is still what the run made; anything else stays, reported,
// and the record is still marked undone (nothing was refused that could be retried).
TEST(LinkOperations, UndoKeepsLinksThatAreNoLongerTheRunsAndReportsThem) {
    struct Case {
        const char* name;
        Operation op;
        std::function<void(const fs::path& download, const fs::path& library)> change;
        bool library_file_stays;
        const char* reported;  // the start of the report for the video
    };
    const Case cases[] = {
        {"hard link, the download deleted", Operation::hardlink,
         [](const fs::path& d, const fs::path&) { fs::remove(d); }, true, "  Kept Show - S01E01.mkv: its source "},
        {"hard link, the library file replaced", Operation::hardlink,
         [](const fs::path&, const fs::path& l) {
             fs::remove(l);
             write_file(l, "the user's own file");
         },
         true, "  Kept Show - S01E01.mkv: no longer a hard link of "},
        {"hard link, the download replaced by a new file", Operation::hardlink,
         [](const fs::path& d, const fs::path&) {
             fs::remove(d);
             write_file(d, "downloaded again");
         },
         true, "  Kept Show - S01E01.mkv: no longer a hard link of "},
        {"symbolic link, pointed elsewhere", Operation::symlink,
         [](const fs::path& d, const fs::path& l) {
             fs::remove(l);
             fs::create_symlink(d.parent_path() / "info.nfo", l);
         },
         true, "  Kept Show - S01E01.mkv: no longer a symbolic link to "},
        {"symbolic link, replaced by a file", Operation::symlink,
         [](const fs::path&, const fs::path& l) {
             fs::remove(l);
             write_file(l, "the user's own file");
         },
         true, "  Kept Show - S01E01.mkv: no longer a symbolic link to "},
        // Still pointing where the run pointed it: it goes, even though the download is gone.
        {"symbolic link, the download deleted", Operation::symlink,
         [](const fs::path& d, const fs::path&) { fs::remove(d); }, false, "  Removed link: Show - S01E01.mkv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Download dl(dir / "dl");
        const fs::path show = dir / "TV", logs = dir / "logs", library = show / "Show - S01E01.mkv";
        execute_rename_plan({dl.entry(show)}, c.op, ConflictStrategy::skip, {}, {}, logs);
        c.change(dl.video, library);
        const std::string kept = fs::is_symlink(library) ? fs::read_symlink(library).native() : read_file(library);

        Recorder undo;
        const UndoStats stats = undo_last_operation(logs, undo.callback());
        EXPECT_EQ(stats.errors, 0);
        EXPECT_EQ(stats.restored, c.library_file_stays ? 1 : 2);  // the subtitle's link always goes
        ASSERT_EQ(undo.lines.size(), 2u);
        EXPECT_EQ(undo.lines[1].rfind(c.reported, 0), 0u) << undo.lines[1];
        EXPECT_EQ(fs_ops::exists_no_follow(library), c.library_file_stays);
        if (c.library_file_stays) {
            EXPECT_EQ(fs::is_symlink(library) ? fs::read_symlink(library).native() : read_file(library), kept);
        }
        EXPECT_TRUE(get_undo_manifests(logs).empty());
    }
}

// A hard link to another file system cannot be made: the plan says so before anything runs, and
// the run copies those files or fails them as the user chose, never leaving half of one.
TEST(LinkOperations, CrossDeviceHardLinkFailsOrCopiesAsChosenWithNothingHalfDone) {
    TempDir dir;
    const fs::path library = dir / "library";
    testing::Ext4Image disk(dir / "library.img", library);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const Download dl(dir / "dl");
    const std::vector<PlanEntry> plan = {dl.entry(library / "TV/Show/Season 01"),
                                         plan_entry(dl.nfo, dir / "same-disk/info.nfo")};

    const std::vector<LinkObstacle> obstacles = find_link_obstacles(plan, Operation::hardlink);
    ASSERT_EQ(obstacles.size(), 1u);
    EXPECT_EQ(obstacles[0].entry, 0u);
    EXPECT_EQ(obstacles[0].reason, "the destination is on another file system");
    EXPECT_TRUE(find_link_obstacles(plan, Operation::symlink).empty());

    {
        SCOPED_TRACE("fallback fail");
        Recorder status;
        const RunStats stats =
            execute_rename_plan(plan, Operation::hardlink, ConflictStrategy::skip, {}, status.callback(), dir / "logs");
        EXPECT_EQ(stats.errors, 1);
        EXPECT_EQ(stats.completed, 1);  // the entry on the same file system is linked
        EXPECT_TRUE(status.has("  ERROR: Cannot hard-link Show.S01E01.mkv: the destination is on another file system"))
            << ::testing::PrintToString(status.lines);
        // Not a file, not a folder on the library disk; the download untouched.
        EXPECT_FALSE(fs::exists(library / "TV"));
        EXPECT_EQ(read_file(dl.video), "video bytes");
        EXPECT_TRUE(same_inode(dl.nfo, dir / "same-disk/info.nfo"));
        ASSERT_EQ(undo_last_operation(dir / "logs").restored, 1);
    }
    {
        SCOPED_TRACE("fallback copy");
        Recorder status;
        const RunStats stats = execute_rename_plan(plan, Operation::hardlink, ConflictStrategy::skip, {},
                                                   status.callback(), dir / "logs", {}, LinkFallback::copy);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_EQ(stats.completed, 2);
        const fs::path video = library / "TV/Show/Season 01/Show - S01E01.mkv";
        EXPECT_EQ(status.lines.at(0), "[1/2] Show.S01E01.mkv \u2192 Show - S01E01.mkv (copy)");
        EXPECT_EQ(read_file(video), "video bytes");
        EXPECT_EQ(read_file(library / "TV/Show/Season 01/Show - S01E01.en.srt"), "subtitle bytes");
        const json doc = newest_manifest(dir / "logs");
        EXPECT_EQ(doc["results"][0]["action"], "copy");
        EXPECT_TRUE(doc["results"][0].contains("written"));
        EXPECT_EQ(doc["results"][2]["action"], "hardlink");

        Recorder undo;
        EXPECT_EQ(undo_last_operation(dir / "logs", undo.callback()).restored, 3);
        EXPECT_TRUE(undo.has("  Deleted copy: Show - S01E01.mkv"));
        EXPECT_FALSE(fs::exists(video));
        EXPECT_EQ(read_file(dl.video), "video bytes");
        EXPECT_EQ(read_file(dl.nfo), "release info");
    }
}

// A reflink is an independent clone where the file system can make one (btrfs), undone like a
// copy: removed while it is the file the run wrote, kept once it was changed.
TEST(LinkOperations, ReflinkClonesOnBtrfsAndIsUndoneLikeACopy) {
    TempDir dir;
    const fs::path mnt = dir / "btrfs";
    testing::BtrfsImage disk(dir / "btrfs.img", mnt);
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const Download dl(mnt / "dl");
    const std::vector<PlanEntry> plan = {dl.entry(mnt / "TV")};
    EXPECT_TRUE(find_link_obstacles(plan, Operation::reflink).empty());

    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed after the run" : "unchanged");
        Recorder status;
        const RunStats stats =
            execute_rename_plan(plan, Operation::reflink, ConflictStrategy::skip, {}, status.callback(), dir / "logs");
        ASSERT_EQ(stats.completed, 1) << ::testing::PrintToString(status.lines);
        EXPECT_EQ(status.lines.at(0), "[1/1] Show.S01E01.mkv \u2192 Show - S01E01.mkv (reflink)");
        const fs::path clone = mnt / "TV/Show - S01E01.mkv";
        EXPECT_EQ(read_file(clone), "video bytes");
        EXPECT_FALSE(same_inode(clone, dl.video));
        const json doc = newest_manifest(dir / "logs");
        EXPECT_EQ(doc["results"][0]["action"], "reflink");
        EXPECT_TRUE(doc["results"][0].contains("written"));
        // Independent files: writing one leaves the other.
        if (changed) write_file(clone, "edited in the library");
        EXPECT_EQ(read_file(dl.video), "video bytes");

        const UndoStats undone = undo_last_operation(dir / "logs");
        EXPECT_EQ(fs::exists(clone), changed);
        EXPECT_EQ(undone.restored, changed ? 1 : 2);
        if (changed) {
            EXPECT_EQ(read_file(clone), "edited in the library");
            fs::remove(clone);
            fs::remove(mnt / "TV/Show - S01E01.en.srt");
        }
    }
}

// Where the file system cannot clone (tmpfs), the reflink plan says so and the fallback rule holds.
TEST(LinkOperations, ReflinkWhereTheFileSystemCannotCloneFollowsTheFallback) {
    TempDir dir;
    const fs::path mnt = dir / "tmpfs";
    testing::SmallTmpfs tmpfs(mnt, "4m");
    if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.why();
    const Download dl(mnt / "dl");
    const std::vector<PlanEntry> plan = {dl.entry(mnt / "TV/Show")};
    const std::vector<LinkObstacle> obstacles = find_link_obstacles(plan, Operation::reflink);
    ASSERT_EQ(obstacles.size(), 1u);
    EXPECT_EQ(obstacles[0].reason, "the file system cannot clone");

    const FileOpResult failed = rename_file(dl.video, mnt / "TV/Show/a.mkv", Operation::reflink);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error.value_or("").rfind("Cannot clone Show.S01E01.mkv: the file system cannot do it here", 0), 0u)
        << failed.error.value_or("");
    EXPECT_FALSE(fs::exists(mnt / "TV"));  // the folders it made are gone again

    const FileOpResult copied =
        rename_file(dl.video, mnt / "TV/Show/a.mkv", Operation::reflink, ConflictStrategy::skip, LinkFallback::copy);
    EXPECT_TRUE(copied.success);
    EXPECT_EQ(copied.action, "copy");
    EXPECT_TRUE(copied.written.has_value());
    EXPECT_EQ(read_file(mnt / "TV/Show/a.mkv"), "video bytes");
}

// A destination that already is the link to the same source is "already in place": not a
// conflict (no numbered name, nothing replaced), nothing recorded to undo, and its subtitles
// still follow. A different file there is a conflict as for a copy.
TEST(LinkOperations, AnExistingLinkToTheSameSourceIsAlreadyInPlace) {
    for (Operation op : {Operation::hardlink, Operation::symlink}) {
        SCOPED_TRACE(to_text(op));
        TempDir dir;
        const Download dl(dir / "dl");
        const fs::path show = dir / "TV", logs = dir / "logs";
        ASSERT_TRUE(rename_file(dl.video, show / "Show - S01E01.mkv", op).success);  // linked before, by hand

        Recorder status;
        const RunStats stats =
            execute_rename_plan({dl.entry(show)}, op, ConflictStrategy::suffix, {}, status.callback(), logs);
        EXPECT_EQ(stats.skipped, 1);
        EXPECT_EQ(stats.completed, 0);
        EXPECT_TRUE(status.has("  Already in place: Show - S01E01.mkv"));
        EXPECT_TRUE(status.has("  Subtitle: Show.S01E01.en.srt"));
        EXPECT_FALSE(fs_ops::exists_no_follow(show / "Show - S01E01_1.mkv"));
        EXPECT_EQ(read_file(show / "Show - S01E01.en.srt"), "subtitle bytes");
        // Undo takes back the subtitle's link only; the video's link was not this run's.
        EXPECT_EQ(undo_last_operation(logs).restored, 1);
        EXPECT_TRUE(fs_ops::exists_no_follow(show / "Show - S01E01.mkv"));

        // Another file at the destination: a conflict, numbered under "suffix".
        fs::remove(show / "Show - S01E01.mkv");
        write_file(show / "Show - S01E01.mkv", "another file");
        const FileOpResult r = rename_file(dl.video, show / "Show - S01E01.mkv", op, ConflictStrategy::suffix);
        EXPECT_TRUE(r.success);
        EXPECT_FALSE(r.in_place);
        EXPECT_EQ(r.destination, show / "Show - S01E01_1.mkv");
        EXPECT_EQ(read_file(show / "Show - S01E01.mkv"), "another file");
    }
}

// A run stopped between making a link and recording it: undo reads the journal and removes the
// link that is there, and only when it is the one the run was making.
TEST(LinkOperations, UndoOfAnInterruptedLinkRunFindsTheLinkFromTheJournal) {
    for (Operation op : {Operation::hardlink, Operation::symlink}) {
        SCOPED_TRACE(to_text(op));
        TempDir dir;
        const Download dl(dir / "dl");
        const fs::path logs = dir / "logs", library = dir / "TV/a.mkv", other = dir / "TV/b.mkv";
        {
            detail::RunJournal journal(logs, op);
            journal.begin(dl.video, library, std::string(to_text(op)));
            ASSERT_TRUE(rename_file(dl.video, library, op).success);
            journal.begin(dl.subtitle, other, std::string(to_text(op)));  // never made
            write_file(other, "someone else's");
            journal.flush();
        }
        const UndoStats stats = undo_last_operation(logs);
        EXPECT_EQ(stats.restored, 1);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_FALSE(fs_ops::exists_no_follow(library));
        EXPECT_EQ(read_file(other), "someone else's");
        EXPECT_EQ(read_file(dl.video), "video bytes");
    }
}

}  // namespace
}  // namespace kelvora
