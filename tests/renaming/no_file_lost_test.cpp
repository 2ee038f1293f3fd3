// A run never loses a user's file and never reports a failure as success: the clean-up's reach
// and its trash, undo of copies, files that are their own destination, "overwrite" through the
// trash, links, undeletable sources, subtitles of a numbered video, undo that always finishes and
// takes back only what the run put in the trash, and the undo record's own checks.

#include "kelvora/renaming/file_operation.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/support/trash.h"

#include "fakes/file_tree.h"
#include "fakes/loop_image.h"
#include "fakes/status_recorder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;

// Works in `dir` while the object lives.
class InFolder {
public:
    // Saves the current folder before switching, because the initializer runs first. The current
    // folder is process-wide, so every relative path anywhere in the test resolves against `dir`
    // while this object lives.
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // Restores the saved folder. This also runs when an ASSERT returns early out of the enclosing
    // scope, so a failed check never strands later tests in a removed folder.
    ~InFolder() { fs::current_path(old_); }

private:
    // The folder that was current when the object was built; it is never changed afterwards.
    fs::path old_;
};

// Reads the record that undo would take first. The front of get_undo_manifests is the newest run,
// which AnUndoStoppedPartwayIsFinishedByTheNextOne relies on too.
json newest_manifest(const fs::path& logs) {
    const std::vector<fs::path> manifests = get_undo_manifests(logs);
    // With no record yet, returns a null value instead of reading a file. A caller's lookups on it
    // then find no fields and its checks fail.
    if (manifests.empty()) return json();
    return json::parse(read_file(manifests.front()));
}

// ---- Clean-up: bound and trash -------------------------------------------------------------

TEST(NoFileLost, CleanupLeavesTheUsersOtherFilesInADownloadFolder) {
    struct Case {
        const char* name;
        std::string root;  // relative to the test folder; "." = the download folder as the current folder
        // True when the run happens with the download folder as the current folder, so the root
        // and source are handed in as relative paths.
        bool work_inside;
    };
    const Case cases[] = {{"the video named as a file", "Downloads", false},
                          {"the download folder handed in", "Downloads", false},
                          {"\".\" from inside it", ".", true}};
    // Each case gets a fresh TempDir, so no file or folder carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dl = dir / "Downloads";
        write_file(dl / "Show.2012.S01E01.mkv", "video");
        write_file(dl / "Photos/2019/holiday.jpg", "holiday");
        write_file(dl / "Work/notes.txt", "notes");
        // A sidecar sharing the video's stem; the case still expects it to survive the clean-up of
        // a handed-in download folder.
        write_file(dl / "Show.2012.S01E01.nfo", "release info");
        // Declared after `dir`, so it is destroyed first. The current folder is restored before
        // TempDir removes the tree it points into.
        std::optional<InFolder> inside;
        if (c.work_inside) inside.emplace(dl);
        // In the "." case the root is relative and resolves against the download folder made
        // current just above.
        const fs::path root = c.work_inside ? fs::path(".") : dir / c.root;
        const fs::path source = c.work_inside ? fs::path("Show.2012.S01E01.mkv") : dl / "Show.2012.S01E01.mkv";

        // The final argument lists the folders the clean-up may reach. Here the folder is the
        // whole download folder (or "." inside it). The expectations require that nothing in it be
        // trashed, not even the .nfo beside the video.
        const RunStats stats =
            execute_rename_plan({plan_entry(source, dir / "TV/Show (2012)/Season 01/ep.mkv")}, Operation::rename,
                                ConflictStrategy::skip, {}, {}, dir / "logs", {root});
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(stats.residual_files_deleted, 0);
        // Compares the complete list of relative paths left below the folder, so one extra or
        // missing file fails the case.
        EXPECT_EQ(files_below(dl),
                  (std::vector<std::string>{"Photos/2019/holiday.jpg", "Show.2012.S01E01.nfo", "Work/notes.txt"}));
        // The handed-in download folder itself always stays, even though the video was moved out
        // of it.
        EXPECT_TRUE(fs::is_directory(dl));
    }
}

TEST(NoFileLost, CleanupTidiesOnlyReleaseFoldersInsideWhatWasHandedIn) {
    struct Case {
        const char* name;
        std::vector<std::string> files;    // below the test folder, besides the videos
        std::vector<std::string> videos;   // moved to TV/ (by file name)
        std::string root;                  // handed in
        std::string cwd;                   // the current folder during the run ("" = elsewhere)
        std::vector<std::string> kept;     // every file left below the test folder, but TV/
        std::vector<std::string> folders;  // still there
        std::vector<std::string> gone;     // removed
    };
    // As traced by the expected lists, a folder is tidied only when it is a release folder below
    // the handed-in root. For example, Show.S01E01-GRP goes with its info.nfo, while
    // Downloads/TV/Photos/holiday.jpg and Downloads/TV stay. A folder named after another episode
    // (Show.S01E02) keeps its info.nfo. A release folder that is both root and current folder is
    // kept.
    const Case cases[] = {
        {"a photo folder with one episode in it",
         {"Pictures/family/kid.png", "Pictures/notes.txt"},
         {"Pictures/2019/Show.S01E01.mkv"},
         "Pictures",
         "",
         {"Pictures/family/kid.png", "Pictures/notes.txt"},
         {"Pictures", "Pictures/2019"},
         {}},
        {"a release folder beside the user's photos",
         {"Downloads/TV/Show.S01E01-GRP/info.nfo", "Downloads/TV/Photos/holiday.jpg"},
         {"Downloads/TV/Show.S01E01-GRP/Show.S01E01.mkv"},
         "Downloads",
         "",
         {"Downloads/TV/Photos/holiday.jpg"},
         {"Downloads/TV", "Downloads/TV/Photos"},
         {"Downloads/TV/Show.S01E01-GRP"}},
        {"a download folder whose other files are pictures and text",
         {"Downloads/passport-scan.jpg", "Downloads/wifi-passwords.txt"},
         {"Downloads/Show.S01E01.mkv"},
         "Downloads",
         "",
         {"Downloads/passport-scan.jpg", "Downloads/wifi-passwords.txt"},
         {"Downloads"},
         {}},
        {"a download folder that held only the video",
         {},
         {"Downloads/Show.S01E01.mkv"},
         "Downloads",
         "",
         {},
         {"Downloads"},
         {}},
        {"a season pack with episode folders",
         {"Downloads/Show.S01.1080p/info.nfo", "Downloads/Show.S01.1080p/Show.S01E01/screen.jpg", "Downloads/keep.txt"},
         {"Downloads/Show.S01.1080p/Show.S01E01/Show.S01E01.mkv",
          "Downloads/Show.S01.1080p/Show.S01E02/Show.S01E02.mkv"},
         "Downloads",
         "",
         {"Downloads/keep.txt"},
         {"Downloads"},
         {"Downloads/Show.S01.1080p"}},
        {"a movie folder",
         {"Downloads/Inception (2010)/movie.nfo", "Downloads/Inception (2010)/poster.jpg"},
         {"Downloads/Inception (2010)/Inception.2010.1080p.mkv"},
         "Downloads",
         "",
         {},
         {"Downloads"},
         {"Downloads/Inception (2010)"}},
        {"a folder named after another episode",
         {"Downloads/Show.S01E02/info.nfo"},
         {"Downloads/Show.S01E02/Show.S01E01.mkv"},
         "Downloads",
         "",
         {"Downloads/Show.S01E02/info.nfo"},
         {"Downloads/Show.S01E02"},
         {}},
        {"a release folder that is the current folder",
         {"Downloads/Show.S01E01-GRP/info.nfo"},
         {"Downloads/Show.S01E01-GRP/Show.S01E01.mkv"},
         "Downloads/Show.S01E01-GRP",
         "Downloads/Show.S01E01-GRP",
         {"Downloads/Show.S01E01-GRP/info.nfo"},
         {"Downloads/Show.S01E01-GRP"},
         {}},
    };
    // Each case starts from an empty TempDir and writes its own files and videos.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each user file gets distinct contents, so the check after the run proves the file was
        // left unchanged as well as present.
        for (const std::string& f : c.files) write_file(dir / f, "the user's " + f);
        std::vector<PlanEntry> plan;
        for (const std::string& v : c.videos) {
            write_file(dir / v, "video");
            // Every video is flattened into dir/TV under its own file name. Those results are
            // filtered out below, and only the user's files are compared.
            plan.push_back(plan_entry(dir / v, dir / "TV" / fs::path(v).filename()));
        }
        std::optional<InFolder> inside;
        // An empty cwd leaves the test process in whatever folder it was in, outside the test
        // folder.
        if (!c.cwd.empty()) inside.emplace(dir / c.cwd);

        const RunStats stats =
            execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip, {}, {}, {}, {dir / c.root});
        // Puts back the previous current folder as soon as the run ends, so every case's checks
        // run from the same place.
        inside.reset();
        EXPECT_EQ(stats.completed, static_cast<int>(c.videos.size()));
        std::vector<std::string> kept;
        for (const std::string& f : files_below(dir.path()))
            if (f.rfind("TV/", 0) != 0) kept.push_back(f);
        EXPECT_EQ(kept, c.kept);
        for (const std::string& f : c.kept) EXPECT_EQ(read_file(dir / f), "the user's " + f);
        // The streamed path names the folder in the failure message, because one case may list
        // several.
        for (const std::string& d : c.folders) EXPECT_TRUE(fs::is_directory(dir / d)) << d;
        for (const std::string& d : c.gone) EXPECT_FALSE(fs::exists(dir / d)) << d;
    }
}

TEST(NoFileLost, AHandedInReleaseFolderIsTidiedAndUndoBringsItsFilesBack) {
    TempDir dir;
    const fs::path rel = dir / "Show.S01E01-GRP", logs = dir / "logs";
    write_file(rel / "Show.S01E01.mkv", "video");
    write_file(rel / "info.nfo", "release info");
    write_file(rel / "readme.txt", "read me");
    // This time the root handed in is the release folder itself rather than the folder that holds
    // it.
    const RunStats stats = execute_rename_plan({plan_entry(rel / "Show.S01E01.mkv", dir / "TV/ep.mkv")},
                                               Operation::rename, ConflictStrategy::skip, {}, {}, logs, {rel});
    // Two residual files, info.nfo and readme.txt, go to the trash. The release folder, then
    // empty, counts as the one removed folder. Contrast the first test, where the handed-in
    // download folder always stays.
    EXPECT_EQ(stats.residual_files_deleted, 2);
    EXPECT_EQ(stats.empty_folders_removed, 1);
    EXPECT_FALSE(fs::exists(rel));

    const UndoStats undo = undo_last_operation(logs);
    // Three restores: the video moved back from TV/, plus the two files taken back out of the
    // trash. Together they recreate the removed folder.
    EXPECT_EQ(undo.restored, 3);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_EQ(read_file(rel / "Show.S01E01.mkv"), "video");
    EXPECT_EQ(read_file(rel / "info.nfo"), "release info");
    EXPECT_EQ(read_file(rel / "readme.txt"), "read me");
}

TEST(NoFileLost, ReleaseFolderGoesToTheTrashAndUndoBringsItBack) {
    TempDir dir;
    const fs::path rel = dir / "dl/Show.S01.1080p";
    write_file(rel / "Show.S01E01.mkv", "video one");
    write_file(rel / "info.nfo", "nfo bytes");
    // The length 7 is given explicitly, so the string holds exactly those bytes. This checks that
    // a binary file survives the trash round trip byte for byte.
    write_file(rel / "cover.jpg", std::string("\xff\xd8 jpeg", 7));
    write_file(dir / "dl/other.txt", "the user's");  // beside the release folder: never touched
    // An empty subfolder: it is not counted among the residual files, yet it must not keep the
    // release folder from going.
    fs::create_directories(rel / "Subs");
    const fs::path logs = dir / "logs";

    Recorder status;
    const RunStats stats =
        execute_rename_plan({plan_entry(rel / "Show.S01E01.mkv", dir / "TV/Show/ep1.mkv")}, Operation::rename,
                            ConflictStrategy::skip, {}, status.callback(), logs, {rel});
    // Two residual files, info.nfo and cover.jpg; the video is moved by the plan, not trashed.
    EXPECT_EQ(stats.residual_files_deleted, 2);
    EXPECT_TRUE(status.has("  Moved to trash: info.nfo"));
    EXPECT_TRUE(status.has("  Moved 2 residual file(s) to trash"));
    EXPECT_FALSE(fs::exists(rel));
    // Only the file beside the release folder remains under dl/, and dl/ itself is not tidied.
    EXPECT_EQ(files_below(dir / "dl"), std::vector<std::string>{"other.txt"});

    // On disk in the trash, each with its record; and in the manifest.
    const json manifest = newest_manifest(logs);
    // Collects, from the run's record, the location each trashed file was given. These are the
    // entries undo must later take back.
    std::vector<fs::path> in_trash;
    for (const json& r : manifest["results"])
        if (r["action"] == "trash") in_trash.push_back(r["destination"].get<std::string>());
    ASSERT_EQ(in_trash.size(), 2u);
    for (const fs::path& p : in_trash) {
        // Trashed files land in the home trash's files/ folder. Each needs its matching .trashinfo
        // under info/, the freedesktop trash layout.
        EXPECT_EQ(p.parent_path(), testing::home_trash() / "files");
        EXPECT_TRUE(fs::exists(p));
        EXPECT_TRUE(fs::exists(testing::home_trash() / "info" / (p.filename().native() + ".trashinfo")));
    }

    const UndoStats undo = undo_last_operation(logs);
    // Three restores again: the video plus the two trashed files.
    EXPECT_EQ(undo.restored, 3);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_EQ(read_file(rel / "Show.S01E01.mkv"), "video one");
    EXPECT_EQ(read_file(rel / "info.nfo"), "nfo bytes");
    EXPECT_EQ(read_file(rel / "cover.jpg"), std::string("\xff\xd8 jpeg", 7));
    // Undo takes each file out of the trash along with its .trashinfo record, leaving no orphan in
    // the user's trash.
    for (const fs::path& p : in_trash) {
        EXPECT_FALSE(fs::exists(p));
        EXPECT_FALSE(fs::exists(testing::home_trash() / "info" / (p.filename().native() + ".trashinfo")));
    }
}

TEST(NoFileLost, AFileTheTrashCannotTakeIsKeptWithAReason) {
    TempDir shm("/dev/shm");  // GIO refuses to trash on system mounts
    const fs::path rel = shm / "Show.S01";
    write_file(rel / "Show.S01E01.mkv", "video");
    write_file(rel / "info.nfo", "nfo");
    Recorder status;
    const RunStats stats =
        execute_rename_plan({plan_entry(rel / "Show.S01E01.mkv", shm / "TV/ep.mkv")}, Operation::rename,
                            ConflictStrategy::skip, {}, status.callback(), {}, {rel});
    // Nothing is trashed, and info.nfo stays in place rather than being deleted outright.
    EXPECT_EQ(stats.residual_files_deleted, 0);
    EXPECT_EQ(read_file(rel / "info.nfo"), "nfo");
    // The reason after the opening parenthesis varies, so only the prefix is matched. On failure
    // every status line is printed.
    EXPECT_TRUE(std::any_of(status.lines.begin(), status.lines.end(), [](const std::string& l) {
        return l.rfind("  Kept info.nfo: no usable trash (", 0) == 0;
    })) << ::testing::PrintToString(status.lines);
}

// ---- Undo of a copy run ----------------------------------------------------------------------

TEST(NoFileLost, UndoDeletesOnlyTheCopyThisRunWroteWhileItsSourceExists) {
    // The three flags are the ways the user can change things between the copy run and its undo.
    // copy_deleted is whether undo may still remove the copy.
    struct Case {
        const char* name;
        bool delete_source, replace_copy, touch_copy;
        bool copy_deleted;
    };
    // Only the untouched case lets undo delete the copy. Each change after the run turns the entry
    // into one reported error, with the file left where it is.
    const Case cases[] = {{"untouched", false, false, false, true},
                          {"the user cleared the download", true, false, false, false},
                          {"the copy replaced by another file", false, true, false, false},
                          {"the copy rewritten in place", false, false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path logs = dir / "logs", copy = dir / "TV/ep.mkv";
        write_file(dir / "dl/ep.mkv", "video");
        const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", copy)}, Operation::copy,
                                                   ConflictStrategy::skip, {}, {}, logs);
        ASSERT_EQ(stats.completed, 1);
        // Every later case depends on the copy's entry carrying "written". A failed move in
        // AMoveWhoseSourceCannotBeRemovedLeavesOnlyTheSource has no such field.
        ASSERT_TRUE(newest_manifest(logs)["results"][0].contains("written"));
        if (c.delete_source) fs::remove(dir / "dl/ep.mkv");
        if (c.replace_copy) {
            // Renaming a freshly written file over the copy keeps the same bytes but makes it
            // another file. Undo must therefore tell them apart by more than the contents.
            write_file(dir / "TV/new.mkv", "video");  // same bytes, another file
            fs::rename(dir / "TV/new.mkv", copy);
        }
        if (c.touch_copy) {
            // Appends one byte in place, so the file is the same one but its size and contents
            // have changed.
            std::ofstream(copy, std::ios::app) << "+";
        }
        const UndoStats undo = undo_last_operation(logs);
        // When the copy is kept, undo counts one error and restores nothing.
        EXPECT_EQ(fs::exists(copy), !c.copy_deleted);
        EXPECT_EQ(undo.restored, c.copy_deleted ? 1 : 0);
        EXPECT_EQ(undo.errors, c.copy_deleted ? 0 : 1);
        // Undo of a copy never touches the source. When the source still exists, it must read as
        // before.
        if (!c.delete_source) {
            EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "video");
        }
    }
}

// ---- A source that is its destination ----------------------------------------------------

TEST(NoFileLost, ASourceThatIsTheDestinationFileIsSkippedAndNeverUndone) {
    struct Case {
        const char* name;
        Operation mode;
        // 0 hands in the destination path itself; 1 and 2 give a different path that reaches the
        // same file.
        int link;  // 0: the same path, 1: a symbolic link to the destination, 2: a hard link
    };
    const Case cases[] = {
        {"copy onto its own path", Operation::copy, 0}, {"move onto its own path", Operation::rename, 0},
        {"symbolic link, moved", Operation::rename, 1}, {"symbolic link, copied", Operation::copy, 1},
        {"hard link, moved", Operation::rename, 2},     {"hard link, copied", Operation::copy, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dest = dir / "TV/ep.mkv", logs = dir / "logs";
        // The destination already holds the only copy of the library's file; every case aims the
        // source at it.
        write_file(dest, "the library's file");
        fs::path source = dest;
        if (c.link == 1) {
            fs::create_directories(dir / "dl");
            // The assignment inside the call both changes `source` and names the new link, so the
            // plan below uses the link path.
            fs::create_symlink(dest, source = dir / "dl/ep.mkv");
        } else if (c.link == 2) {
            fs::create_directories(dir / "dl");
            fs::create_hard_link(dest, source = dir / "dl/ep.mkv");
        }
        Recorder status;
        // Overwrite is the strategy that would first trash the destination. For the symbolic link,
        // that would leave the source pointing at nothing, which is why sameness must stop the
        // entry before any step.
        const RunStats stats = execute_rename_plan({plan_entry(source, dest)}, c.mode, ConflictStrategy::overwrite, {},
                                                   status.callback(), logs);
        EXPECT_EQ(stats.completed, 0);
        EXPECT_EQ(stats.skipped, 1);
        EXPECT_TRUE(status.has("  Skipped: Source and destination are the same file"));
        // The skipped entry leaves nothing for undo to act on: nothing restored, no error.
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.restored, 0);
        EXPECT_EQ(undo.errors, 0);
        EXPECT_EQ(read_file(dest), "the library's file");
        // The destination is still the regular file, not replaced by the symbolic link that
        // pointed at it.
        EXPECT_FALSE(fs::is_symlink(dest));
    }
}

// ---- "overwrite" through the trash, one run per log folder --------------------------------

TEST(NoFileLost, OverwriteTrashesTheReplacedFileAndUndoRestoresBoth) {
    // Both modes go through the same overwrite path. The separate TempDir per mode gives each its
    // own log folder.
    for (const Operation mode : {Operation::rename, Operation::copy}) {
        SCOPED_TRACE(std::string(to_text(mode)));
        TempDir dir;
        const fs::path logs = dir / "logs";
        write_file(dir / "dl/ep.mkv", "new download");
        write_file(dir / "dl/ep.en.srt", "new subtitle");
        write_file(dir / "TV/ep.mkv", "library copy");
        write_file(dir / "TV/ep.en.srt", "library subtitle");
        const RunStats stats = execute_rename_plan(
            {plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv", {{dir / "dl/ep.en.srt", dir / "TV/ep.en.srt"}})}, mode,
            ConflictStrategy::overwrite, {}, {}, logs);
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "new download");
        const json results = newest_manifest(logs)["results"];
        ASSERT_EQ(results.size(), 4u);  // trash, video, trash, subtitle
        EXPECT_EQ(results[0]["action"], "trash");
        // The first entry records the replaced library file's old path as its source and its trash
        // location as its destination. That location still holds the old contents.
        EXPECT_EQ(results[0]["source"], (dir / "TV/ep.mkv").native());
        EXPECT_EQ(read_file(results[0]["destination"].get<std::string>()), "library copy");
        EXPECT_EQ(results[2]["action"], "trash");

        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.errors, 0);
        // Four restores, one per entry. The trashed library files come back, and the new files are
        // moved back for a rename or removed for a copy.
        EXPECT_EQ(undo.restored, 4);
        EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "library copy");
        EXPECT_EQ(read_file(dir / "TV/ep.en.srt"), "library subtitle");
        // The download folder reads as before in both modes.
        EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "new download");
        EXPECT_EQ(read_file(dir / "dl/ep.en.srt"), "new subtitle");
        // The replaced file has left the trash, so the user's trash keeps no stray copy.
        EXPECT_FALSE(fs::exists(results[0]["destination"].get<std::string>()));
    }
}

TEST(NoFileLost, AReplacedFileIsRecordedBeforeTheRunCanBeStopped) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "dl/ep.mkv", "new download");
    write_file(dir / "TV/ep.mkv", "library copy");
    {
        // The run is stopped right after the move: its journal is all that is left.
        detail::RunJournal journal(logs, Operation::rename);
        // The context carries only the journal, which rename_file_in_run records into while it
        // works.
        detail::RunContext run;
        run.journal = &journal;
        // A single file operation with overwrite, outside execute_rename_plan. Whatever undo finds
        // next was written by the journal during this call.
        ASSERT_TRUE(detail::rename_file_in_run(dir / "dl/ep.mkv", dir / "TV/ep.mkv", Operation::rename,
                                               ConflictStrategy::overwrite, &run)
                        .success);
    }
    // Called after the block has ended the journal's life, as if the run had been stopped there.
    const UndoStats undo = undo_last_operation(logs);
    EXPECT_EQ(undo.errors, 0);
    // Two restores: the replaced library file from the trash, then the download moved back. Both
    // were recorded by the journal alone.
    EXPECT_EQ(undo.restored, 2);
    EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "new download");
    EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "library copy");
}

TEST(NoFileLost, AnOverwriteThatCannotBeCompletedPutsTheOldFileBack) {
    // The library lives on a small disk with a desktop trash; the new file does not fit there.
    TempDir dir;
    const fs::path library = dir / "library";
    // A 2M ext4 image mounted at `library` gives the destination its own small volume and trash.
    // Building it can fail, and then the test is skipped with the reason.
    testing::Ext4Image disk(dir / "library.img", library, "2M");
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    // 1536 * 1024 = 1,572,864 bytes of 'v', three quarters of the 2 MiB image.
    const std::string big(1536 * 1024, 'v');
    for (const Operation mode : {Operation::rename, Operation::copy}) {
        SCOPED_TRACE(std::string(to_text(mode)));
        // One log folder per mode, so each mode's record is the newest in its own folder and its
        // undo sees only that run.
        const fs::path dest = library / "Show/ep.mkv", logs = dir / ("logs-" + std::string(to_text(mode)));
        write_file(dir / "dl/ep.mkv", big);
        // Written anew in each mode, because the image and its contents persist across both
        // iterations.
        write_file(dest, "the library's episode");

        Recorder status;
        const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dest)}, mode,
                                                   ConflictStrategy::overwrite, {}, status.callback(), logs);
        EXPECT_EQ(stats.errors, 1);
        // The error must say that the replaced file was put back from the trash, not only that
        // space ran out.
        EXPECT_TRUE(status.has("  ERROR: No space left on device; the replaced ep.mkv was put back from the trash"))
            << ::testing::PrintToString(status.lines);
        EXPECT_EQ(read_file(dest), "the library's episode");
        EXPECT_EQ(read_file(dir / "dl/ep.mkv"), big);
        // The volume's own trash folder is left empty, so putting the old file back emptied it
        // again.
        EXPECT_EQ(files_below(library / ".Trash-0"), std::vector<std::string>{});
        // Nothing of the run is left to undo.
        const json results = newest_manifest(logs)["results"];
        // A single failed entry. The trash step that was reversed leaves nothing behind that undo
        // could act on.
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["success"], false);
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.restored, 0);
        EXPECT_EQ(undo.errors, 0);
        EXPECT_EQ(read_file(dest), "the library's episode");
    }
}

TEST(NoFileLost, OverwriteWithoutAUsableTrashReplacesNothing) {
    TempDir shm("/dev/shm");
    write_file(shm / "dl/ep.mkv", "new");
    write_file(shm / "TV/ep.mkv", "old");
    Recorder status;
    const RunStats stats = execute_rename_plan({plan_entry(shm / "dl/ep.mkv", shm / "TV/ep.mkv")}, Operation::rename,
                                               ConflictStrategy::overwrite, {}, status.callback());
    // The run reports one error and replaces nothing, because the old file cannot be kept in a
    // trash first.
    EXPECT_EQ(stats.errors, 1);
    EXPECT_TRUE(std::any_of(status.lines.begin(), status.lines.end(), [](const std::string& l) {
        // Prefix match, because the reason given in parentheses varies.
        return l.rfind("  ERROR: Cannot replace ep.mkv (no usable trash: ", 0) == 0;
    })) << ::testing::PrintToString(status.lines);
    EXPECT_EQ(read_file(shm / "dl/ep.mkv"), "new");
    EXPECT_EQ(read_file(shm / "TV/ep.mkv"), "old");
}

TEST(NoFileLost, ASecondRunOnTheSameLogFolderRefusesWhileTheFirstHoldsIt) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "dl/ep.mkv", "video");
    // The folder must exist before a lock can be held on it.
    fs::create_directories(logs);
    {
        // Held in this same process. Because the lock is per open file, the run's own attempt
        // still conflicts with it.
        detail::LogFolderLock first(logs);
        // The run refuses by throwing LogFolderBusy before touching any file, which the next line
        // confirms.
        EXPECT_THROW(execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv")}, Operation::rename,
                                         ConflictStrategy::skip, {}, {}, logs),
                     LogFolderBusy);
        EXPECT_TRUE(fs::exists(dir / "dl/ep.mkv"));
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_FALSE(undo.error.has_value());  // nothing recorded yet: nothing to refuse
    }
    // Another process holding it: the lock is per open file, so a child's lock counts too.
    const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv")}, Operation::rename,
                                               ConflictStrategy::skip, {}, {}, logs);
    EXPECT_EQ(stats.completed, 1);
    {
        // While the lock is held, undo refuses with one error and a message instead of restoring
        // anything.
        detail::LogFolderLock other(logs);
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.errors, 1);
        ASSERT_TRUE(undo.error.has_value());
        EXPECT_NE(undo.error->find("Another Kelvora run or undo is using the log folder"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "TV/ep.mkv"));
    }
    // Once the lock is released, the same record undoes normally and brings the file back.
    EXPECT_EQ(undo_last_operation(logs).restored, 1);
}

// ---- Links and undeletable sources ------------------------------------------------------------

TEST(NoFileLost, AMovedRelativeLinkStillReachesItsFile) {
    TempDir dir;
    write_file(dir / "store/video.mkv", "the bytes");
    fs::create_directories(dir / "dl/Show");
    // A relative link: from dl/Show, ../../store/video.mkv reaches dir/store/video.mkv.
    fs::create_symlink("../../store/video.mkv", dir / "dl/Show/Show.S01E01.mkv");
    const fs::path dest = dir / "TV/Show (2012)/Season 01/Show - S01E01.mkv", logs = dir / "logs";

    // The destination is three levels below dir. The same link text there would climb only to
    // dir/TV and miss the file, so the move must keep the link reaching store/video.mkv.
    const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/Show/Show.S01E01.mkv", dest)}, Operation::rename,
                                               ConflictStrategy::skip, {}, {}, logs, {dir / "dl"});
    EXPECT_EQ(stats.completed, 1);
    ASSERT_TRUE(fs::is_symlink(dest));
    EXPECT_TRUE(fs::equivalent(dest, dir / "store/video.mkv"));
    // symlink_status does not follow the link, so even a dangling link left at the old path would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dl/Show/Show.S01E01.mkv")));

    // Undo moves the link back, and from dl/Show it must again reach the same file, whose bytes
    // were never touched.
    EXPECT_EQ(undo_last_operation(logs).restored, 1);
    EXPECT_TRUE(fs::equivalent(dir / "dl/Show/Show.S01E01.mkv", dir / "store/video.mkv"));
    EXPECT_EQ(read_file(dir / "store/video.mkv"), "the bytes");
}

TEST(NoFileLost, AMoveWhoseSourceCannotBeRemovedLeavesOnlyTheSource) {
    struct Case {
        const char* name;
        fs::path dest_base;
    };
    // On another file system the move cannot be a simple rename. The expectations still forbid any
    // destination file once the source turns out to be undeletable.
    const Case cases[] = {{"the same file system", ""}, {"another file system", "/dev/shm"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The download folder is immutable (`chattr +i`): nothing in it can be deleted, not even by root.
        fs::path disk = dir.path();
        std::optional<testing::Ext4Image> image;
        {
            // Probes whether chattr +i works here on a throwaway folder that lives only in this
            // block. If it does not, an ext4 image is mounted and used for the download folder
            // instead.
            fs::create_directories(dir / "probe");
            testing::Immutable probe(dir / "probe");
            if (!probe.ok()) {
                image.emplace(dir / "ext4.img", dir / "ext4", "4M");
                if (!image->ok()) GTEST_SKIP() << "chattr +i does not work on /tmp, and " << image->why();
                disk = dir / "ext4";
            }
        }
        std::optional<TempDir> other;
        // Only the cross file system case gets a second TempDir on /dev/shm for the destination.
        if (!c.dest_base.empty()) other.emplace(c.dest_base);
        const fs::path dest = (other ? other->path() : dir.path()) / "TV/ep.mkv", logs = dir / "logs";
        write_file(disk / "dl/ep.mkv", "video");
        // Read-only for everyone, 0444, so the check below can tell whether the run changed the
        // source's mode.
        fs::permissions(disk / "dl/ep.mkv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Locked for the rest of the iteration, so nothing in dl/ can be removed.
        testing::Immutable locked(disk / "dl");
        if (!locked.ok()) GTEST_SKIP() << "chattr +i is not supported here";

        Recorder status;
        const RunStats stats = execute_rename_plan({plan_entry(disk / "dl/ep.mkv", dest)}, Operation::rename,
                                                   ConflictStrategy::skip, {}, status.callback(), logs, {disk / "dl"});
        EXPECT_EQ(stats.errors, 1);
        EXPECT_EQ(stats.completed, 0);
        EXPECT_TRUE(
            status.has("  ERROR: Could not move ep.mkv: the source cannot be removed (Operation not permitted)"))
            << ::testing::PrintToString(status.lines);
        // No destination file and nothing else under its folder. Any partial or finished copy made
        // on the way must be gone.
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(files_below(dest.parent_path()), std::vector<std::string>{});
        // The source as it was, permissions included.
        EXPECT_EQ(read_file(disk / "dl/ep.mkv"), "video");
        struct stat st;
        ASSERT_EQ(::stat((disk / "dl/ep.mkv").c_str(), &st), 0);
        // The mask 07777 keeps the permission bits, including setuid, setgid and sticky, and they
        // must still be exactly 0444.
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        const json element = newest_manifest(logs)["results"][0];
        EXPECT_EQ(element["success"], false);
        // The failed entry has no "written" field, so undo has nothing to remove and reports no
        // error.
        EXPECT_FALSE(element.contains("written"));
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.restored, 0);
        EXPECT_EQ(undo.errors, 0);
        EXPECT_EQ(read_file(disk / "dl/ep.mkv"), "video");
    }
}

// ---- Undo always finishes, and takes back only what the run moved ---------------------------

// Moves `names` from dl/ to TV/ in one recorded run.
void recorded_run(const TempDir& dir, const std::vector<std::string>& names) {
    std::vector<PlanEntry> plan;
    for (const std::string& name : names) {
        write_file(dir / "dl" / name, name);
        plan.push_back(plan_entry(dir / "dl" / name, dir / "TV" / name));
    }
    // Every call records into dir/logs, so successive calls stack records that undo takes newest
    // first.
    const RunStats stats = execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip, {}, {}, dir / "logs");
    // An ASSERT in a void helper returns only from the helper; the calling test keeps running
    // after a failure here.
    ASSERT_EQ(stats.completed, static_cast<int>(names.size()));
}

TEST(NoFileLost, AnUndoStoppedPartwayIsFinishedByTheNextOne) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    recorded_run(dir, {"older.mkv"});
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) names.push_back("file " + std::to_string(i) + ".mkv");
    recorded_run(dir, names);
    // The 400-file run is the newest record; after a finished undo it must be gone.
    const fs::path newest = get_undo_manifests(logs).at(0);

    // kill -9 after 200 of the 400 files are back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child undoes and counts each "  Restored: " line. On the 200th it kills itself with
    // SIGKILL, so no destructor or later step of the undo runs.
    if (child == 0) {
        int restored = 0;
        undo_last_operation(logs, [&](const std::string& line) {
            if (line.rfind("  Restored: ", 0) == 0 && ++restored == 200) ::kill(::getpid(), SIGKILL);
        });
        ::_exit(0);
    }
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    // Proves the child really died from SIGKILL partway, not by finishing.
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    ASSERT_EQ(files_below(dir / "dl").size(), 200u);

    Recorder status;
    const UndoStats undo = undo_last_operation(logs, status.callback());
    // The next undo restores the other 200 and reports the first 200 as already undone: 200 + 200
    // = 400 files back in dl/.
    EXPECT_EQ(undo.restored, 200);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_EQ(std::count_if(status.lines.begin(), status.lines.end(),
                            [](const std::string& l) { return l.rfind("  Already undone: ", 0) == 0; }),
              200);
    EXPECT_EQ(files_below(dir / "dl").size(), 400u);
    EXPECT_EQ(files_below(dir / "TV"), std::vector<std::string>{"older.mkv"});
    // The finished record is removed, so the next undo moves on to the older run.
    EXPECT_FALSE(fs::exists(newest));

    // The run before it is next.
    const UndoStats older = undo_last_operation(logs);
    EXPECT_EQ(older.restored, 1);
    EXPECT_EQ(older.errors, 0);
    EXPECT_EQ(read_file(dir / "dl/older.mkv"), "older.mkv");
}

TEST(NoFileLost, AFileTheUserDeletedIsReportedOnceAndTheRecordIsFinished) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    recorded_run(dir, {"older.mkv"});
    recorded_run(dir, {"a.mkv", "b.mkv", "c.mkv"});
    // The user deletes one moved file before undo.
    fs::remove(dir / "TV/b.mkv");

    Recorder status;
    const UndoStats undo = undo_last_operation(logs, status.callback());
    EXPECT_EQ(undo.restored, 2);
    EXPECT_EQ(undo.errors, 1);
    // Files come back in reverse order of the run, c before a. The missing one is named by its
    // full recorded path and counted as the one error.
    EXPECT_EQ(status.lines, (std::vector<std::string>{"  Restored: c.mkv", "  Missing: " + (dir / "TV/b.mkv").native(),
                                                      "  Restored: a.mkv"}));

    status.lines.clear();
    // The next undo goes straight to the older run, so the record with the missing file was
    // finished and is not reported again.
    const UndoStats next = undo_last_operation(logs, status.callback());
    EXPECT_EQ(next.restored, 1);
    EXPECT_EQ(next.errors, 0);
    EXPECT_EQ(status.lines, std::vector<std::string>{"  Restored: older.mkv"});
    EXPECT_TRUE(get_undo_manifests(logs).empty());
}

TEST(NoFileLost, UndoTakesBackOnlyTheFileTheRunPutInTheTrash) {
    struct Case {
        const char* name;
        bool old_record;      // written before records kept the trashed file's identity
        bool other_in_trash;  // the user emptied the trash, then trashed a document of the same name
        bool restored;
    };
    const Case cases[] = {{"the trash untouched", false, false, true},
                          {"another file under its trash name", false, true, false},
                          {"an older record, the trash untouched", true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path rel = dir / "Show.S01E01-GRP", logs = dir / "logs";
        write_file(rel / "Show.S01E01.mkv", "video");
        write_file(rel / "info.nfo", "release info");
        execute_rename_plan({plan_entry(rel / "Show.S01E01.mkv", dir / "TV/ep.mkv")}, Operation::rename,
                            ConflictStrategy::skip, {}, {}, logs, {rel});
        const fs::path manifest = get_undo_manifests(logs).at(0);
        json doc = json::parse(read_file(manifest));
        // The second entry of the record is the trashed info.nfo.
        const json element = doc["results"][1];
        ASSERT_EQ(element["action"], "trash");
        // 12 is the byte length of "release info": 7 + 1 + 4.
        ASSERT_EQ(element["trashed"]["size"], 12);
        const fs::path in_trash = element["destination"].get<std::string>();
        const fs::path trash_info = testing::home_trash() / "info" / (in_trash.filename().native() + ".trashinfo");
        if (c.old_record) {
            // Drops the identity to rebuild a record in the older shape, then writes it back in
            // the same text format.
            doc["results"][1].erase("trashed");
            write_file(manifest, json_text::manifest(doc));
        }
        // Empties the release's file from the trash, then trashes another info.nfo. The ASSERT
        // confirms the trash gave it the very same location the record names.
        if (c.other_in_trash) {
            fs::remove(in_trash);
            fs::remove(trash_info);
            write_file(dir / "Documents/info.nfo", "my own notes, not the release's");
            auto outcome = trash::move_to_trash(dir / "Documents/info.nfo");
            ASSERT_TRUE(std::holds_alternative<trash::Trashed>(outcome));
            ASSERT_EQ(std::get<trash::Trashed>(outcome).location, in_trash);
        }

        Recorder status;
        const UndoStats undo = undo_last_operation(logs, status.callback());
        // The video is always restored. The trashed file is restored only when it is still the one
        // the run put there, or when the record carries no identity to check against.
        EXPECT_EQ(undo.restored, c.restored ? 2 : 1);
        EXPECT_EQ(undo.errors, c.restored ? 0 : 1);
        EXPECT_EQ(read_file(rel / "Show.S01E01.mkv"), "video");
        if (c.restored) {
            EXPECT_EQ(read_file(rel / "info.nfo"), "release info");
            EXPECT_FALSE(fs::exists(in_trash));
        } else {
            // A reused trash name is reported as missing, and the user's own document stays in the
            // trash untouched.
            EXPECT_TRUE(status.has("  Missing: " + in_trash.native())) << ::testing::PrintToString(status.lines);
            EXPECT_FALSE(fs::exists(rel / "info.nfo"));
            EXPECT_EQ(read_file(in_trash), "my own notes, not the release's");  // still in the trash
            EXPECT_TRUE(fs::exists(trash_info));
            // These live in the real home trash, outside the TempDir, so the test removes them
            // itself.
            fs::remove(in_trash);
            fs::remove(trash_info);
        }
        // In every case the record is finished and removed, even after an error.
        EXPECT_TRUE(get_undo_manifests(logs).empty());
    }
}

// ---- Subtitles ----------------------------------------------------------------------------

TEST(NoFileLost, AFailedSubtitleIsAnError) {
    TempDir dir;
    write_file(dir / "dl/ep.mkv", "video");
    Recorder status;
    // The subtitle listed in the plan was never written, so its source does not exist.
    const RunStats stats = execute_rename_plan(
        {plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv", {{dir / "dl/ep.en.srt", dir / "TV/ep.en.srt"}})},
        Operation::copy, ConflictStrategy::skip, {}, status.callback());
    // The video still counts as completed, while the failed subtitle adds an error instead of
    // being passed over.
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_TRUE(status.has("  ERROR: Subtitle ep.en.srt: Source file not found"));
}

TEST(NoFileLost, SubtitlesAndTheProgressLineFollowANumberedVideo) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "dl/x.mkv", "new video");
    write_file(dir / "dl/x.en.srt", "new subtitle");
    write_file(dir / "TV/X.mkv", "library video");
    write_file(dir / "TV/X.en.srt", "library subtitle");
    Recorder status;
    const RunStats stats = execute_rename_plan(
        {plan_entry(dir / "dl/x.mkv", dir / "TV/X.mkv", {{dir / "dl/x.en.srt", dir / "TV/X.en.srt"}})},
        Operation::rename, ConflictStrategy::suffix, {}, status.callback(), logs);
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.errors, 0);
    // The progress line shows the numbered name the video actually got, not the planned one.
    EXPECT_EQ(status.lines.at(0), "[1/1] x.mkv \u2192 X_1.mkv");
    EXPECT_EQ(read_file(dir / "TV/X_1.mkv"), "new video");
    EXPECT_EQ(read_file(dir / "TV/X_1.en.srt"), "new subtitle");
    EXPECT_EQ(read_file(dir / "TV/X.mkv"), "library video");
    EXPECT_EQ(read_file(dir / "TV/X.en.srt"), "library subtitle");
    // The record holds the subtitle's real destination, so undo moves back the numbered subtitle.
    EXPECT_EQ(newest_manifest(logs)["results"][1]["destination"], (dir / "TV/X_1.en.srt").native());

    // Two restores, video and subtitle. TV/ is then left with only the library's two files.
    EXPECT_EQ(undo_last_operation(logs).restored, 2);
    EXPECT_EQ(files_below(dir / "TV"), (std::vector<std::string>{"X.en.srt", "X.mkv"}));
    EXPECT_EQ(read_file(dir / "dl/x.en.srt"), "new subtitle");
}

// ---- The record: absolute paths, strict reading ---------------------------------------------

TEST(NoFileLost, TheRecordHoldsAbsolutePathsSoUndoWorksFromAnywhere) {
    TempDir dir;
    write_file(dir / "dl/ep.mkv", "video");
    {
        InFolder in(dir / "dl");
        // Both paths are relative to dl/, the current folder during the run.
        execute_rename_plan({plan_entry("./ep.mkv", "../TV/ep.mkv")}, Operation::rename, ConflictStrategy::skip, {}, {},
                            dir / "logs");
    }
    const json r = newest_manifest(dir / "logs")["results"][0];
    EXPECT_EQ(r["source"], (dir / "dl/ep.mkv").native());
    EXPECT_EQ(r["destination"], (dir / "TV/ep.mkv").native());
    {
        // From dir, "ep.mkv" would mean dir/ep.mkv. Undo must use the absolute paths in the
        // record, and the last check confirms nothing landed there.
        InFolder elsewhere(dir.path());
        EXPECT_EQ(undo_last_operation(dir / "logs").restored, 1);
    }
    EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "video");
    EXPECT_FALSE(fs::exists(dir / "ep.mkv"));
}

TEST(NoFileLost, UndoRefusesARecordOfTheWrongShapeAndEntriesWithUnsafePaths) {
    // Each text is a record whose overall shape is wrong: a top-level array, results that are not
    // an array, and a mode that is not a string.
    const std::pair<const char*, std::string> shapes[] = {
        {"an array", "[]"},
        {"results not an array", R"({"version": 1, "mode": "rename", "results": {"a": 1}})"},
        {"mode not a string", R"({"version": 1, "mode": 3, "results": []})"},
    };
    for (const auto& [name, text] : shapes) {
        SCOPED_TRACE(name);
        TempDir dir;
        write_file(dir / "logs/rename_manifest_20240101_000000.json", text);
        const UndoStats stats = undo_last_operation(dir / "logs");
        // A wrongly shaped record is refused as a whole with one error and a message, and the file
        // stays in the log folder.
        EXPECT_EQ(stats.errors, 1);
        EXPECT_TRUE(stats.error.has_value());
        EXPECT_TRUE(fs::exists(dir / "logs/rename_manifest_20240101_000000.json"));
    }

    TempDir dir;
    write_file(dir / "TV/good.mkv", "good");
    write_file(dir / "TV/rel.mkv", "rel");
    const std::string d = dir.path().native();
    // One sound entry, then four that undo must refuse: a relative source, a source climbing out
    // through "..", a success that is a string, and a source that is a number.
    const json results = json::array({
        {{"success", true},
         {"source", d + "/dl/good.mkv"},
         {"destination", d + "/TV/good.mkv"},
         {"action", "rename"},
         {"error", nullptr}},
        {{"success", true},
         {"source", "dl/rel.mkv"},
         {"destination", d + "/TV/rel.mkv"},
         {"action", "rename"},
         {"error", nullptr}},
        {{"success", true},
         {"source", d + "/dl/../../etc/x"},
         {"destination", d + "/TV/rel.mkv"},
         {"action", "rename"},
         {"error", nullptr}},
        {{"success", "yes"},
         {"source", d + "/dl/a.mkv"},
         {"destination", d + "/TV/a.mkv"},
         {"action", "rename"},
         {"error", nullptr}},
        {{"success", true}, {"source", 7}, {"destination", d + "/TV/a.mkv"}, {"action", "rename"}, {"error", nullptr}},
    });
    write_file(dir / "logs/rename_manifest_20240101_000000.json",
               json_text::manifest(json{{"version", 1}, {"timestamp", "t"}, {"mode", "rename"}, {"results", results}}));
    Recorder status;
    const UndoStats stats = undo_last_operation(dir / "logs", status.callback());
    // Only good.mkv comes back; the four refused entries are one error each.
    EXPECT_EQ(stats.restored, 1);
    EXPECT_EQ(stats.errors, 4);
    EXPECT_EQ(read_file(dir / "dl/good.mkv"), "good");
    // The entry with the relative source is refused, so rel.mkv stays in TV/ and is not moved to a
    // relative path.
    EXPECT_EQ(read_file(dir / "TV/rel.mkv"), "rel");
    EXPECT_FALSE(fs::exists(dir / "dl/rel.mkv"));
    // The refused entries stay in the record; the restored one is gone from it.
    EXPECT_EQ(json::parse(read_file(dir / "logs/rename_manifest_20240101_000000.json"))["results"].size(), 4u);
}

}  // namespace
}  // namespace kelvora
