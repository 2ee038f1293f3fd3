// A run never loses a user's file and never reports a failure as success: the clean-up's reach
// and its trash, undo of copies, files that are their own destination, "overwrite" through the
// trash, links, undeletable sources and the undo record's own checks.

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/undo.h"

#include "fakes/file_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Recorder {
    std::vector<std::string> lines;
    StatusCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Works in `dir` while the object lives.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

json newest_manifest(const fs::path& logs) {
    const std::vector<fs::path> manifests = get_undo_manifests(logs);
    if (manifests.empty()) return json();
    return json::parse(read_file(manifests.front()));
}

// ---- Clean-up: bound and trash -------------------------------------------------------------

TEST(NoFileLost, CleanupLeavesTheUsersOtherFilesInADownloadFolder) {
    struct Case {
        const char* name;
        std::string root;  // relative to the test folder; "." = the download folder as the current folder
        bool work_inside;
    };
    const Case cases[] = {{"the video named as a file", "Downloads", false},
                          {"the download folder handed in", "Downloads", false},
                          {"\".\" from inside it", ".", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dl = dir / "Downloads";
        write_file(dl / "Show.2012.S01E01.mkv", "video");
        write_file(dl / "Photos/2019/holiday.jpg", "holiday");
        write_file(dl / "Work/notes.txt", "notes");
        write_file(dl / "Show.2012.S01E01.nfo", "release info");
        std::optional<InFolder> inside;
        if (c.work_inside) inside.emplace(dl);
        const fs::path root = c.work_inside ? fs::path(".") : dir / c.root;
        const fs::path source = c.work_inside ? fs::path("Show.2012.S01E01.mkv") : dl / "Show.2012.S01E01.mkv";

        const RunStats stats = execute_rename_plan({plan_entry(source, dir / "TV/Show (2012)/Season 01/ep.mkv")}, Operation::rename,
                                                   ConflictStrategy::skip, {}, {}, dir / "logs", {root});
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(stats.residual_files_deleted, 0);
        EXPECT_EQ(files_below(dl), (std::vector<std::string>{"Photos/2019/holiday.jpg", "Show.2012.S01E01.nfo",
                                                             "Work/notes.txt"}));
        EXPECT_TRUE(fs::is_directory(dl));
    }
}

TEST(NoFileLost, ReleaseFolderGoesToTheTrashAndUndoBringsItBack) {
    TempDir dir;
    const fs::path rel = dir / "dl/Show.S01.1080p";
    write_file(rel / "Show.S01E01.mkv", "video one");
    write_file(rel / "info.nfo", "nfo bytes");
    write_file(rel / "cover.jpg", std::string("\xff\xd8 jpeg", 7));
    write_file(dir / "dl/other.txt", "the user's");  // beside the release folder: never touched
    fs::create_directories(rel / "Subs");
    const fs::path logs = dir / "logs";

    Recorder status;
    const RunStats stats = execute_rename_plan({plan_entry(rel / "Show.S01E01.mkv", dir / "TV/Show/ep1.mkv")}, Operation::rename,
                                               ConflictStrategy::skip, {}, status.callback(), logs, {rel});
    EXPECT_EQ(stats.residual_files_deleted, 2);
    EXPECT_TRUE(status.has("  Moved to trash: info.nfo"));
    EXPECT_TRUE(status.has("  Moved 2 residual file(s) to trash"));
    EXPECT_FALSE(fs::exists(rel));
    EXPECT_EQ(files_below(dir / "dl"), std::vector<std::string>{"other.txt"});

    // On disk in the trash, each with its record; and in the manifest.
    const json manifest = newest_manifest(logs);
    std::vector<fs::path> in_trash;
    for (const json& r : manifest["results"])
        if (r["action"] == "trash") in_trash.push_back(r["destination"].get<std::string>());
    ASSERT_EQ(in_trash.size(), 2u);
    for (const fs::path& p : in_trash) {
        EXPECT_EQ(p.parent_path(), testing::home_trash() / "files");
        EXPECT_TRUE(fs::exists(p));
        EXPECT_TRUE(fs::exists(testing::home_trash() / "info" / (p.filename().native() + ".trashinfo")));
    }

    const UndoStats undo = undo_last_operation(logs);
    EXPECT_EQ(undo.restored, 3);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_EQ(read_file(rel / "Show.S01E01.mkv"), "video one");
    EXPECT_EQ(read_file(rel / "info.nfo"), "nfo bytes");
    EXPECT_EQ(read_file(rel / "cover.jpg"), std::string("\xff\xd8 jpeg", 7));
    for (const fs::path& p : in_trash) {
        EXPECT_FALSE(fs::exists(p));
        EXPECT_FALSE(fs::exists(testing::home_trash() / "info" / (p.filename().native() + ".trashinfo")));
    }
}

TEST(NoFileLost, AFileTheTrashCannotTakeIsKeptWithAReason) {
    TempDir shm("/dev/shm");  // GIO refuses to trash on system mounts
    const fs::path rel = shm / "Show.S01";
    write_file(rel / "ep.mkv", "video");
    write_file(rel / "info.nfo", "nfo");
    Recorder status;
    const RunStats stats =
        execute_rename_plan({plan_entry(rel / "ep.mkv", shm / "TV/ep.mkv")}, Operation::rename, ConflictStrategy::skip, {}, status.callback(), {}, {rel});
    EXPECT_EQ(stats.residual_files_deleted, 0);
    EXPECT_EQ(read_file(rel / "info.nfo"), "nfo");
    EXPECT_TRUE(std::any_of(status.lines.begin(), status.lines.end(), [](const std::string& l) {
        return l.rfind("  Kept info.nfo: no usable trash (", 0) == 0;
    })) << ::testing::PrintToString(status.lines);
}

// ---- Undo of a copy run ----------------------------------------------------------------------

TEST(NoFileLost, UndoDeletesOnlyTheCopyThisRunWroteWhileItsSourceExists) {
    struct Case {
        const char* name;
        bool delete_source, replace_copy, touch_copy;
        bool copy_deleted;
    };
    const Case cases[] = {{"untouched", false, false, false, true},
                          {"the user cleared the download", true, false, false, false},
                          {"the copy replaced by another file", false, true, false, false},
                          {"the copy rewritten in place", false, false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path logs = dir / "logs", copy = dir / "TV/ep.mkv";
        write_file(dir / "dl/ep.mkv", "video");
        const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", copy)}, Operation::copy, ConflictStrategy::skip, {}, {}, logs);
        ASSERT_EQ(stats.completed, 1);
        ASSERT_TRUE(newest_manifest(logs)["results"][0].contains("written"));
        if (c.delete_source) fs::remove(dir / "dl/ep.mkv");
        if (c.replace_copy) {
            write_file(dir / "TV/new.mkv", "video");  // same bytes, another file
            fs::rename(dir / "TV/new.mkv", copy);
        }
        if (c.touch_copy) {
            std::ofstream(copy, std::ios::app) << "+";
        }
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(fs::exists(copy), !c.copy_deleted);
        EXPECT_EQ(undo.restored, c.copy_deleted ? 1 : 0);
        EXPECT_EQ(undo.errors, c.copy_deleted ? 0 : 1);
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
        int link;  // 0: the same path, 1: a symbolic link to the destination, 2: a hard link
    };
    const Case cases[] = {{"copy onto its own path", Operation::copy, 0},
                          {"move onto its own path", Operation::rename, 0},
                          {"symbolic link, moved", Operation::rename, 1},
                          {"symbolic link, copied", Operation::copy, 1},
                          {"hard link, moved", Operation::rename, 2},
                          {"hard link, copied", Operation::copy, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path dest = dir / "TV/ep.mkv", logs = dir / "logs";
        write_file(dest, "the library's file");
        fs::path source = dest;
        if (c.link == 1) {
            fs::create_directories(dir / "dl");
            fs::create_symlink(dest, source = dir / "dl/ep.mkv");
        } else if (c.link == 2) {
            fs::create_directories(dir / "dl");
            fs::create_hard_link(dest, source = dir / "dl/ep.mkv");
        }
        Recorder status;
        const RunStats stats =
            execute_rename_plan({plan_entry(source, dest)}, c.mode, ConflictStrategy::overwrite, {}, status.callback(), logs);
        EXPECT_EQ(stats.completed, 0);
        EXPECT_EQ(stats.skipped, 1);
        EXPECT_TRUE(status.has("  Skipped: Source and destination are the same file"));
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.restored, 0);
        EXPECT_EQ(undo.errors, 0);
        EXPECT_EQ(read_file(dest), "the library's file");
        EXPECT_FALSE(fs::is_symlink(dest));
    }
}

// ---- "overwrite" through the trash, one run per log folder --------------------------------

TEST(NoFileLost, OverwriteTrashesTheReplacedFileAndUndoRestoresBoth) {
    for (const Operation mode : {Operation::rename, Operation::copy}) {
        SCOPED_TRACE(std::string(to_text(mode)));
        TempDir dir;
        const fs::path logs = dir / "logs";
        write_file(dir / "dl/ep.mkv", "new download");
        write_file(dir / "dl/ep.en.srt", "new subtitle");
        write_file(dir / "TV/ep.mkv", "library copy");
        write_file(dir / "TV/ep.en.srt", "library subtitle");
        const RunStats stats =
            execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv", {{dir / "dl/ep.en.srt", dir / "TV/ep.en.srt"}})},
                                mode, ConflictStrategy::overwrite, {}, {}, logs);
        EXPECT_EQ(stats.completed, 1);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "new download");
        const json results = newest_manifest(logs)["results"];
        ASSERT_EQ(results.size(), 4u);  // trash, video, trash, subtitle
        EXPECT_EQ(results[0]["action"], "trash");
        EXPECT_EQ(results[0]["source"], (dir / "TV/ep.mkv").native());
        EXPECT_EQ(read_file(results[0]["destination"].get<std::string>()), "library copy");
        EXPECT_EQ(results[2]["action"], "trash");

        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.errors, 0);
        EXPECT_EQ(undo.restored, 4);
        EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "library copy");
        EXPECT_EQ(read_file(dir / "TV/ep.en.srt"), "library subtitle");
        EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "new download");
        EXPECT_EQ(read_file(dir / "dl/ep.en.srt"), "new subtitle");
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
        detail::RunContext run;
        run.journal = &journal;
        ASSERT_TRUE(detail::rename_file_in_run(dir / "dl/ep.mkv", dir / "TV/ep.mkv", Operation::rename, ConflictStrategy::overwrite, &run).success);
    }
    const UndoStats undo = undo_last_operation(logs);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_EQ(undo.restored, 2);
    EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "new download");
    EXPECT_EQ(read_file(dir / "TV/ep.mkv"), "library copy");
}

TEST(NoFileLost, OverwriteWithoutAUsableTrashReplacesNothing) {
    TempDir shm("/dev/shm");
    write_file(shm / "dl/ep.mkv", "new");
    write_file(shm / "TV/ep.mkv", "old");
    Recorder status;
    const RunStats stats =
        execute_rename_plan({plan_entry(shm / "dl/ep.mkv", shm / "TV/ep.mkv")}, Operation::rename, ConflictStrategy::overwrite, {}, status.callback());
    EXPECT_EQ(stats.errors, 1);
    EXPECT_TRUE(std::any_of(status.lines.begin(), status.lines.end(), [](const std::string& l) {
        return l.rfind("  ERROR: Cannot replace ep.mkv (no usable trash: ", 0) == 0;
    })) << ::testing::PrintToString(status.lines);
    EXPECT_EQ(read_file(shm / "dl/ep.mkv"), "new");
    EXPECT_EQ(read_file(shm / "TV/ep.mkv"), "old");
}

TEST(NoFileLost, ASecondRunOnTheSameLogFolderRefusesWhileTheFirstHoldsIt) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "dl/ep.mkv", "video");
    fs::create_directories(logs);
    {
        detail::LogFolderLock first(logs);
        EXPECT_THROW(execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv")}, Operation::rename, ConflictStrategy::skip, {}, {}, logs),
                     LogFolderBusy);
        EXPECT_TRUE(fs::exists(dir / "dl/ep.mkv"));
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_FALSE(undo.error.has_value());  // nothing recorded yet: nothing to refuse
    }
    // Another process holding it: the lock is per open file, so a child's lock counts too.
    const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv")}, Operation::rename, ConflictStrategy::skip, {}, {}, logs);
    EXPECT_EQ(stats.completed, 1);
    {
        detail::LogFolderLock other(logs);
        const UndoStats undo = undo_last_operation(logs);
        EXPECT_EQ(undo.errors, 1);
        ASSERT_TRUE(undo.error.has_value());
        EXPECT_NE(undo.error->find("Another Kelvora run or undo is using the log folder"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir / "TV/ep.mkv"));
    }
    EXPECT_EQ(undo_last_operation(logs).restored, 1);
}

// ---- Links and undeletable sources ------------------------------------------------------------

TEST(NoFileLost, AMovedRelativeLinkStillReachesItsFile) {
    TempDir dir;
    write_file(dir / "store/video.mkv", "the bytes");
    fs::create_directories(dir / "dl/Show");
    fs::create_symlink("../../store/video.mkv", dir / "dl/Show/Show.S01E01.mkv");
    const fs::path dest = dir / "TV/Show (2012)/Season 01/Show - S01E01.mkv", logs = dir / "logs";

    const RunStats stats =
        execute_rename_plan({plan_entry(dir / "dl/Show/Show.S01E01.mkv", dest)}, Operation::rename, ConflictStrategy::skip, {}, {}, logs, {dir / "dl"});
    EXPECT_EQ(stats.completed, 1);
    ASSERT_TRUE(fs::is_symlink(dest));
    EXPECT_TRUE(fs::equivalent(dest, dir / "store/video.mkv"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dl/Show/Show.S01E01.mkv")));

    EXPECT_EQ(undo_last_operation(logs).restored, 1);
    EXPECT_TRUE(fs::equivalent(dir / "dl/Show/Show.S01E01.mkv", dir / "store/video.mkv"));
    EXPECT_EQ(read_file(dir / "store/video.mkv"), "the bytes");
}

TEST(NoFileLost, ACrossDeviceMoveWhoseSourceCannotGoIsRecordedAndUndone) {
    TempDir disk("/tmp");
    TempDir shm("/dev/shm");
    if (!testing::on_different_file_systems(disk.path(), shm.path())) GTEST_SKIP() << "/tmp and /dev/shm are one file system";
    write_file(disk / "dl/ep.mkv", "video");
    testing::Immutable lock(disk / "dl/ep.mkv");
    if (!lock.ok()) GTEST_SKIP() << "chattr +i is not supported here";
    const fs::path logs = disk / "logs", dest = shm / "TV/ep.mkv";

    Recorder status;
    const RunStats stats =
        execute_rename_plan({plan_entry(disk / "dl/ep.mkv", dest)}, Operation::rename, ConflictStrategy::skip, {}, status.callback(), logs, {disk / "dl"});
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.completed, 0);
    EXPECT_TRUE(status.has("  ERROR: Access denied: Operation not permitted. File may be in use or read-only."));
    const json element = newest_manifest(logs)["results"][0];
    EXPECT_EQ(element["success"], false);
    EXPECT_TRUE(element.contains("written"));
    EXPECT_TRUE(fs::exists(dest));

    const UndoStats undo = undo_last_operation(logs);
    EXPECT_EQ(undo.restored, 1);
    EXPECT_EQ(undo.errors, 0);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(read_file(disk / "dl/ep.mkv"), "video");
}

// ---- Subtitles ----------------------------------------------------------------------------

TEST(NoFileLost, AFailedSubtitleIsAnError) {
    TempDir dir;
    write_file(dir / "dl/ep.mkv", "video");
    Recorder status;
    const RunStats stats = execute_rename_plan(
        {plan_entry(dir / "dl/ep.mkv", dir / "TV/ep.mkv", {{dir / "dl/ep.en.srt", dir / "TV/ep.en.srt"}})}, Operation::copy, ConflictStrategy::skip, {},
        status.callback());
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_TRUE(status.has("  ERROR: Subtitle ep.en.srt: Source file not found"));
}

// ---- The record: absolute paths, strict reading ---------------------------------------------

TEST(NoFileLost, TheRecordHoldsAbsolutePathsSoUndoWorksFromAnywhere) {
    TempDir dir;
    write_file(dir / "dl/ep.mkv", "video");
    {
        InFolder in(dir / "dl");
        execute_rename_plan({plan_entry("./ep.mkv", "../TV/ep.mkv")}, Operation::rename, ConflictStrategy::skip, {}, {}, dir / "logs");
    }
    const json r = newest_manifest(dir / "logs")["results"][0];
    EXPECT_EQ(r["source"], (dir / "dl/ep.mkv").native());
    EXPECT_EQ(r["destination"], (dir / "TV/ep.mkv").native());
    {
        InFolder elsewhere(dir.path());
        EXPECT_EQ(undo_last_operation(dir / "logs").restored, 1);
    }
    EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "video");
    EXPECT_FALSE(fs::exists(dir / "ep.mkv"));
}

TEST(NoFileLost, UndoRefusesARecordOfTheWrongShapeAndEntriesWithUnsafePaths) {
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
        EXPECT_EQ(stats.errors, 1);
        EXPECT_TRUE(stats.error.has_value());
        EXPECT_TRUE(fs::exists(dir / "logs/rename_manifest_20240101_000000.json"));
    }

    TempDir dir;
    write_file(dir / "TV/good.mkv", "good");
    write_file(dir / "TV/rel.mkv", "rel");
    const std::string d = dir.path().native();
    const json results = json::array({
        {{"success", true}, {"source", d + "/dl/good.mkv"}, {"destination", d + "/TV/good.mkv"}, {"action", "rename"}, {"error", nullptr}},
        {{"success", true}, {"source", "dl/rel.mkv"}, {"destination", d + "/TV/rel.mkv"}, {"action", "rename"}, {"error", nullptr}},
        {{"success", true}, {"source", d + "/dl/../../etc/x"}, {"destination", d + "/TV/rel.mkv"}, {"action", "rename"}, {"error", nullptr}},
        {{"success", "yes"}, {"source", d + "/dl/a.mkv"}, {"destination", d + "/TV/a.mkv"}, {"action", "rename"}, {"error", nullptr}},
        {{"success", true}, {"source", 7}, {"destination", d + "/TV/a.mkv"}, {"action", "rename"}, {"error", nullptr}},
    });
    write_file(dir / "logs/rename_manifest_20240101_000000.json",
               json_text::manifest(json{{"version", 1}, {"timestamp", "t"}, {"mode", "rename"}, {"results", results}}));
    Recorder status;
    const UndoStats stats = undo_last_operation(dir / "logs", status.callback());
    EXPECT_EQ(stats.restored, 1);
    EXPECT_EQ(stats.errors, 4);
    EXPECT_EQ(read_file(dir / "dl/good.mkv"), "good");
    EXPECT_EQ(read_file(dir / "TV/rel.mkv"), "rel");
    EXPECT_FALSE(fs::exists(dir / "dl/rel.mkv"));
    // The refused entries stay in the record; the restored one is gone from it.
    EXPECT_EQ(json::parse(read_file(dir / "logs/rename_manifest_20240101_000000.json"))["results"].size(), 4u);
}

}  // namespace
}  // namespace kelvora
