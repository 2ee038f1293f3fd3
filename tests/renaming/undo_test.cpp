/*
 * Tests undo_last_operation and its helpers against run records written by execute_rename_plan, by
 * manifest_with, or by a RunJournal cut short. Undo takes the newest pending record in a log
 * folder and walks its results from last to first. For each result it moves the file back or
 * deletes a copy, and it reports what it did through a status callback. A finished manifest is
 * renamed with an _UNDONE suffix so that get_undo_manifests no longer lists it; unfinished work
 * stays in the record, and an unreadable record blocks undo. The journal tests, including one that
 * kills a run at a random moment in a child process, check that an interrupted run is judged from
 * what is on disk.
 */
#include "kelvora/renaming/undo.h"

#include "fakes/fake_clock.h"
#include "fakes/file_tree.h"
#include "fakes/status_recorder.h"
#include "fakes/test_seed.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::Recorder;
using testing::TempDir;
using testing::write_file;

// Gives tests a manifest with any chosen results and a fixed timestamp, serialised by
// json_text::manifest.
std::string manifest_with(const std::string& mode, const std::vector<json>& results) {
    json doc = {{"version", 1}, {"timestamp", "2024-01-31T20:45:01+00:00"}, {"mode", mode}, {"results", results}};
    return json_text::manifest(doc);
}

// A failed result carries an error text and a successful one a null error; these are the two forms
// undo reads.
json result(bool success, const fs::path& source, const fs::path& destination, const std::string& action) {
    return {{"success", success},
            {"source", source.native()},
            {"destination", destination.native()},
            {"action", action},
            {"error", success ? json(nullptr) : json("failed")}};
}

TEST(Undo, WithoutManifestsNothingHappens) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    write_file(dir / "other/notes.json", "{}");
    // A missing folder, an empty one, and one holding only an unrelated JSON file all give no
    // manifest path and zero counts.
    for (const fs::path& logs : {dir / "missing", dir / "empty", dir / "other"}) {
        const UndoStats stats = undo_last_operation(logs);
        EXPECT_EQ(stats.restored, 0);
        EXPECT_EQ(stats.errors, 0);
        EXPECT_FALSE(stats.manifest_path.has_value());
    }
    EXPECT_TRUE(get_undo_manifests(dir / "missing").empty());
}

TEST(Undo, RestoresSubtitlesBeforeTheirVideoByteForByteAndMarksTheManifest) {
    TempDir dir;
    const fs::path dl = dir / "Sh\xffw.S01E01", logs = dir / "logs";  // the release's own folder
    const std::string video = "Sh\xffw.S01E01.mkv", subtitle = "Sh\xffw.S01E01.en.srt";
    write_file(dl / video, "v");
    write_file(dl / subtitle, "s");
    // The run moves the video and its subtitle, then cleans up the release folder dl, which is
    // handed in as a root.
    execute_rename_plan(
        {plan_entry(dl / video, dir / "TV/Show/ep1.mkv", {{dl / subtitle, dir / "TV/Show/ep1.en.srt"}})},
        Operation::rename, ConflictStrategy::skip, {}, {}, logs, {dl});
    ASSERT_FALSE(fs::exists(dl));  // the clean-up removed the emptied folder
    const fs::path manifest = get_undo_manifests(logs).at(0);

    Recorder status;
    // Undo has to recreate the removed folder to put both files back.
    const UndoStats stats = undo_last_operation(logs, status.callback());
    EXPECT_EQ(stats.restored, 2);
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(stats.manifest_path, manifest);
    // The subtitle comes before the video, the reverse of the run's order. The status text shows
    // the byte that is not UTF-8 as U+FFFD, while the file names on disk keep their bytes, as the
    // reads below show.
    EXPECT_EQ(status.lines,
              (std::vector<std::string>{"  Restored: Sh\uFFFDw.S01E01.en.srt", "  Restored: Sh\uFFFDw.S01E01.mkv"}));
    EXPECT_EQ(stats.restored_files, std::vector<fs::path>{dl / video});  // the video, not its subtitle
    EXPECT_EQ(read_file(dl / video), "v");
    EXPECT_EQ(read_file(dl / subtitle), "s");
    EXPECT_TRUE(files_below(dir / "TV").empty());
    // A finished manifest is renamed with _UNDONE added to its stem, which takes it out of
    // get_undo_manifests.
    const std::string stem = manifest.stem().native();
    EXPECT_TRUE(fs::exists(logs / (stem + "_UNDONE.json")));
    EXPECT_TRUE(get_undo_manifests(logs).empty());
}

// What a run writes after its manifest (NFO files, pictures) is added to that manifest in the same
// format; undo removes each file that is still as the run wrote it, and keeps the others.
TEST(Undo, SidecarsAddedToTheManifestAreRemovedWhileUnchanged) {
    TempDir dir;
    const fs::path logs = dir / "logs", show = dir / "TV/Show";
    write_file(dir / "dl/ep.mkv", "v");
    const RunStats stats = execute_rename_plan({plan_entry(dir / "dl/ep.mkv", show / "ep.mkv")}, Operation::rename,
                                               ConflictStrategy::skip, {}, {}, logs);
    ASSERT_EQ(stats.manifest_path, get_undo_manifests(logs).at(0));
    // The manifest text before appending, compared below to prove that the run's own part is
    // untouched.
    const std::string before = read_file(stats.manifest_path);

    std::vector<FileOpResult> sidecars;
    for (const char* name : {"ep.nfo", "Show.nfo", "poster.jpg"}) {
        write_file(show / name, std::string("written by the run: ") + name);
        // Each sidecar result names the written file as both source and destination, with action
        // sidecar and the file_stamp taken right after writing; undo later compares the file
        // against that stamp.
        sidecars.push_back({true, show / name, show / name, "sidecar", std::nullopt, file_stamp(show / name),
                            std::nullopt, std::nullopt});
    }
    {
        // Never while another run or undo holds the log folder.
        detail::LogFolderLock busy(logs);
        // While the folder lock is held, append_to_manifest throws LogFolderBusy instead of
        // writing.
        EXPECT_THROW(append_to_manifest(stats.manifest_path, sidecars), LogFolderBusy);
    }
    append_to_manifest(stats.manifest_path, sidecars);
    const std::string after = read_file(stats.manifest_path);
    // The run's own elements stay as they were written; the new ones follow in the same layout.
    const std::string closing = "\n  ]\n}";
    ASSERT_EQ(before.substr(before.size() - closing.size()), closing);
    // The new text must start with the old one minus its closing bracket and brace, then continue
    // with a comma and the next element at the same four-space indent.
    EXPECT_EQ(after.rfind(before.substr(0, before.size() - closing.size()) + ",\n    {\n      \"success\": true,", 0),
              0u);
    const json doc = json::parse(after);
    EXPECT_EQ(doc["timestamp"], json::parse(before)["timestamp"]);
    ASSERT_EQ(doc["results"].size(), 4u);
    EXPECT_EQ(doc["results"][3]["action"], "sidecar");
    EXPECT_EQ(doc["results"][3]["destination"], (show / "poster.jpg").native());
    // written.size is the byte count of the sidecar as written: "written by the run: " is 20 bytes
    // and poster.jpg 10, so 30.
    EXPECT_EQ(doc["results"][3]["written"]["size"], 30);

    fs::remove(show / "Show.nfo");                      // gone already: nothing to do
    write_file(show / "ep.nfo", "edited by the user");  // changed: kept
    Recorder status;
    const UndoStats undone = undo_last_operation(logs, status.callback());
    EXPECT_EQ(undone.errors, 0);
    EXPECT_EQ(undone.restored, 2);
    // Going last first, the unchanged poster.jpg is removed, the missing Show.nfo produces no
    // line, the edited ep.nfo is kept, and then the video comes back. restored counts the removal
    // and the move, 2, and keeping the edited file is not an error.
    EXPECT_EQ(status.lines,
              (std::vector<std::string>{"  Removed: poster.jpg", "  Kept ep.nfo: changed since this run wrote it",
                                        "  Restored: ep.mkv"}));
    EXPECT_EQ(files_below(show), std::vector<std::string>{"ep.nfo"});
    EXPECT_EQ(read_file(dir / "dl/ep.mkv"), "v");
    // The record counts as finished even though ep.nfo was kept, so no manifest stays pending.
    EXPECT_TRUE(get_undo_manifests(logs).empty());
}

TEST(Undo, DeletesTheCopiesOfACopyRun) {
    TempDir dir;
    write_file(dir / "dl/a.mkv", "a");
    write_file(dir / "dl/b.mkv", "b");
    execute_rename_plan(
        {plan_entry(dir / "dl/a.mkv", dir / "TV/a.mkv"), plan_entry(dir / "dl/b.mkv", dir / "TV/b.mkv")},
        Operation::copy, ConflictStrategy::skip, {}, {}, dir / "logs");
    Recorder status;
    const UndoStats stats = undo_last_operation(dir / "logs", status.callback());
    EXPECT_EQ(stats.restored, 2);
    // For a copy run undo deletes the copies, last first, and counts each one as restored.
    EXPECT_EQ(status.lines, (std::vector<std::string>{"  Deleted copy: b.mkv", "  Deleted copy: a.mkv"}));
    EXPECT_TRUE(stats.restored_files.empty());  // the sources never left
    EXPECT_TRUE(files_below(dir / "TV").empty());
    EXPECT_EQ(files_below(dir / "dl"), (std::vector<std::string>{"a.mkv", "b.mkv"}));
}

TEST(Undo, PassesOverFailedAndSkippedAndReportsMissingAndOccupiedPlaces) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "TV/moved.mkv", "moved");
    write_file(dir / "TV/skipped.mkv", "skipped");
    write_file(dir / "TV/failed.mkv", "failed");
    write_file(dir / "TV/back.mkv", "run's file");
    write_file(dir / "dl/back.mkv", "arrived again");
    // Five results: a move to undo, a skipped one and a failed one that undo passes over, one
    // whose destination was deleted, and one whose source place is taken again.
    write_file(logs / "rename_manifest_20240101_000000.json",
               manifest_with("rename", {result(true, dir / "dl/moved.mkv", dir / "TV/moved.mkv", "rename"),
                                        result(true, dir / "dl/skipped.mkv", dir / "TV/skipped.mkv", "skipped"),
                                        result(false, dir / "dl/failed.mkv", dir / "TV/failed.mkv", "rename"),
                                        result(true, dir / "dl/deleted.mkv", dir / "TV/deleted.mkv", "rename"),
                                        result(true, dir / "dl/back.mkv", dir / "TV/back.mkv", "rename")}));
    Recorder status;
    // Going last first: back.mkv meets an occupied source and both files stay, deleted.mkv is
    // reported missing, and moved.mkv returns. That makes one restored and two errors.
    const UndoStats stats = undo_last_operation(logs, status.callback());
    EXPECT_EQ(stats.restored, 1);
    EXPECT_EQ(stats.errors, 2);
    EXPECT_EQ(status.lines, (std::vector<std::string>{
                                "  ERROR restoring back.mkv: A file already exists at " +
                                    (dir / "dl/back.mkv").native() + "; both files are kept",
                                "  Missing: " + (dir / "TV/deleted.mkv").native(),
                                "  Restored: moved.mkv",
                            }));
    EXPECT_EQ(stats.restored_files, std::vector<fs::path>{dir / "dl/moved.mkv"});
    EXPECT_EQ(read_file(dir / "dl/back.mkv"), "arrived again");
    EXPECT_EQ(read_file(dir / "TV/back.mkv"), "run's file");
    EXPECT_EQ(files_below(dir / "TV"), (std::vector<std::string>{"back.mkv", "failed.mkv", "skipped.mkv"}));

    // The lost file is reported once; the one held up by an obstacle stays first in line, alone,
    // under the same name.
    const fs::path manifest = logs / "rename_manifest_20240101_000000.json";
    ASSERT_EQ(get_undo_manifests(logs), std::vector<fs::path>{manifest});
    // The rewritten manifest keeps only back.mkv: the missing file is dropped after its single
    // report, and the passed-over results go with it.
    json left = json::parse(read_file(manifest));
    ASSERT_EQ(left["results"].size(), 1u);
    EXPECT_EQ(left["results"][0]["destination"], (dir / "TV/back.mkv").native());

    // The user clears the obstacle: the next undo brings that file back and finishes the record.
    fs::rename(dir / "dl/back.mkv", dir / "elsewhere.mkv");
    status.lines.clear();
    const UndoStats again = undo_last_operation(logs, status.callback());
    EXPECT_EQ(again.restored, 1);
    EXPECT_EQ(again.errors, 0);
    EXPECT_EQ(read_file(dir / "dl/back.mkv"), "run's file");
    EXPECT_EQ(again.restored_files, std::vector<fs::path>{dir / "dl/back.mkv"});
    EXPECT_TRUE(fs::exists(logs / "rename_manifest_20240101_000000_UNDONE.json"));
    EXPECT_TRUE(get_undo_manifests(logs).empty());
}

// The videos that came back are listed in the order the run handled them, although undo goes
// last first; subtitles are not among them.
TEST(Undo, ListsTheRestoredVideosInTheRunsOrder) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    for (const char* name : {"a.mkv", "b.en.srt", "b.mkv", "c.avi"}) write_file(dir / "TV" / name, name);
    write_file(logs / "rename_manifest_20240101_000000.json",
               manifest_with("rename", {result(true, dir / "dl/a.mkv", dir / "TV/a.mkv", "rename"),
                                        result(true, dir / "dl/b.mkv", dir / "TV/b.mkv", "rename"),
                                        result(true, dir / "dl/b.en.srt", dir / "TV/b.en.srt", "rename"),
                                        result(true, dir / "dl/c.avi", dir / "TV/c.avi", "rename")}));
    // restored counts the subtitle too, giving 4, while restored_files holds only the three
    // videos.
    const UndoStats stats = undo_last_operation(logs);
    EXPECT_EQ(stats.restored, 4);
    EXPECT_EQ(stats.restored_files, (std::vector<fs::path>{dir / "dl/a.mkv", dir / "dl/b.mkv", dir / "dl/c.avi"}));
}

TEST(Undo, AnUnreadableManifestStopsEveryUndoUntilRepaired) {
    TempDir dir;
    write_file(dir / "logs/rename_manifest_20240101_000000.json", manifest_with("rename", {}));
    // The later-named manifest is cut off mid-array and cannot be parsed.
    write_file(dir / "logs/rename_manifest_20240102_000000.json", "{\"version\": 1, \"results\": [");
    // Both attempts give the same result: undo neither falls back to the older manifest nor marks
    // the broken one, so both stay listed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UndoStats stats = undo_last_operation(dir / "logs");
        EXPECT_EQ(stats.restored, 0);
        EXPECT_EQ(stats.errors, 1);
        EXPECT_EQ(stats.manifest_path, dir / "logs/rename_manifest_20240102_000000.json");
        EXPECT_FALSE(stats.error.value_or("").empty());
    }
    EXPECT_EQ(get_undo_manifests(dir / "logs").size(), 2u);
}

TEST(Undo, TwoUndosReverseTheLastTwoRunsInTurn) {
    testing::ScopedFakeClock clock;
    TempDir dir;
    const fs::path logs = dir / "logs";
    write_file(dir / "dl/a.mkv", "a");
    execute_rename_plan({plan_entry(dir / "dl/a.mkv", dir / "TV/a1.mkv")}, Operation::rename, ConflictStrategy::skip,
                        {}, {}, logs);
    // Advancing the fake clock a minute separates the two runs in time, so the second run's record
    // is the newer one, which undo takes first.
    clock->advance(60);
    execute_rename_plan({plan_entry(dir / "TV/a1.mkv", dir / "TV/a2.mkv")}, Operation::rename, ConflictStrategy::skip,
                        {}, {}, logs);

    // The first undo reverses a1 to a2, leaving a1; the second reverses the original move back to
    // dl.
    EXPECT_EQ(undo_last_operation(logs).restored, 1);
    EXPECT_EQ(files_below(dir / "TV"), std::vector<std::string>{"a1.mkv"});
    EXPECT_EQ(undo_last_operation(logs).restored, 1);
    EXPECT_EQ(read_file(dir / "dl/a.mkv"), "a");
    EXPECT_TRUE(files_below(dir / "TV").empty());
}

TEST(Undo, BringsBackAFileMovedToAnotherFileSystem) {
    TempDir disk("/tmp");
    TempDir memory("/dev/shm");
    // The two folders must be on separate file systems so that the move and its undo have to copy
    // instead of renaming; otherwise the test is skipped.
    if (!testing::on_different_file_systems(disk.path(), memory.path()))
        GTEST_SKIP() << "/tmp and /dev/shm are on the same file system here";
    write_file(disk / "dl/a.mkv", "content");
    // The access time and the modification time are set to different values; only the modification
    // time is checked after the round trip.
    const struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
    ::utimensat(AT_FDCWD, (disk / "dl/a.mkv").c_str(), times, 0);
    execute_rename_plan({plan_entry(disk / "dl/a.mkv", memory / "TV/a.mkv")}, Operation::rename, ConflictStrategy::skip,
                        {}, {}, disk / "logs");
    ASSERT_TRUE(fs::exists(memory / "TV/a.mkv"));

    const UndoStats stats = undo_last_operation(disk / "logs");
    EXPECT_EQ(stats.restored, 1);
    EXPECT_EQ(stats.restored_files, std::vector<fs::path>{disk / "dl/a.mkv"});
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(read_file(disk / "dl/a.mkv"), "content");
    struct stat st;
    ASSERT_EQ(::stat((disk / "dl/a.mkv").c_str(), &st), 0);
    // The restored file keeps the modification time it had before the run, although it was copied
    // across file systems twice.
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_TRUE(files_below(memory / "TV").empty());
}

// ---- Interrupted runs ------------------------------------------------------------------------

TEST(UndoJournal, AnOperationCutShortIsJudgedByWhatIsOnDisk) {
    struct Case {
        const char* name;
        std::string mode;
        bool copying, placed;  // journal lines of the operation cut short
        bool source_there;
        std::optional<std::string> dest;  // content at the destination when the run stopped
        std::vector<std::string> status;
        std::vector<std::string> files;  // afterwards
    };
    // Undo judges the cut-short operation from the journal lines and the disk. A missing source
    // with the file at the destination is moved back. With a copying line and a destination equal
    // to the source, the destination is taken as the run's copy and deleted. A differing file, or
    // an equal one without a copying line, is left alone, and when nothing reached the destination
    // there is nothing to do.
    const Case cases[] = {
        {"rename done, result not recorded", "rename", false, false, false, "B", {"  Restored: b.mkv"}, {"dl/b.mkv=B"}},
        {"rename not begun", "rename", false, false, true, std::nullopt, {}, {"dl/b.mkv=B"}},
        {"copy placed, source not yet deleted",
         "rename",
         true,
         true,
         true,
         "B",
         {"  Deleted copy: b.mkv"},
         {"dl/b.mkv=B"}},
        {"copy placed, source deleted", "rename", true, true, false, "B", {"  Restored: b.mkv"}, {"dl/b.mkv=B"}},
        {"copy named, placing not recorded",
         "rename",
         true,
         false,
         true,
         "B",
         {"  Deleted copy: b.mkv"},
         {"dl/b.mkv=B"}},
        {"another file at the destination", "rename", true, false, true, "other", {}, {"TV/b.mkv=other", "dl/b.mkv=B"}},
        {"an equal file there before, no copy begun",
         "rename",
         false,
         false,
         true,
         "B",
         {},
         {"TV/b.mkv=B", "dl/b.mkv=B"}},
        {"copy run, copy placed", "copy", true, true, true, "B", {"  Deleted copy: b.mkv"}, {"dl/b.mkv=B"}},
        {"copy run, copy not placed", "copy", true, false, true, std::nullopt, {}, {"dl/b.mkv=B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path logs = dir / "logs";
        write_file(dir / "dl/a.mkv", "A");
        {
            // A first operation completed; the second was cut short.
            detail::RunJournal journal(logs, *parse_operation(c.mode));
            journal.begin(dir / "dl/a.mkv", dir / "TV/a.mkv", c.mode);
            // The first operation really runs and gets its result line, so undo must reverse it as
            // well.
            ASSERT_TRUE(rename_file(dir / "dl/a.mkv", dir / "TV/a.mkv", *parse_operation(c.mode)).success);
            journal.result({true, dir / "dl/a.mkv", dir / "TV/a.mkv", c.mode, std::nullopt, {}, {}, {}});
            journal.begin(dir / "dl/b.mkv", dir / "TV/b.mkv", c.mode);
            if (c.copying) journal.copying();
            if (c.placed) journal.placed(false);
        }
        // The disk state at the moment the run stopped is written after the journal, since the
        // journal itself holds only lines.
        if (c.source_there) write_file(dir / "dl/b.mkv", "B");
        if (c.dest) write_file(dir / "TV/b.mkv", *c.dest);

        ASSERT_EQ(get_undo_manifests(logs).size(), 1u);
        Recorder status;
        const UndoStats stats = undo_last_operation(logs, status.callback());
        std::vector<std::string> expected_status = c.status;
        // The completed first operation is undone last, after whatever the cut-short one needed.
        expected_status.push_back(c.mode == "copy" ? "  Deleted copy: a.mkv" : "  Restored: a.mkv");
        EXPECT_EQ(status.lines, expected_status);
        EXPECT_EQ(stats.errors, 0);
        std::vector<std::string> files;
        for (const std::string& name : files_below(dir.path()))
            if (name.rfind("logs/", 0) != 0) files.push_back(name + "=" + read_file(dir / name));
        std::vector<std::string> expected = c.files;
        expected.push_back("dl/a.mkv=A");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        // The journal counts as finished afterwards.
        EXPECT_TRUE(get_undo_manifests(logs).empty());
    }
}

TEST(UndoJournal, AJournalStoppedBeforeItsFirstLineHoldsNothingAndIsMarked) {
    TempDir dir;
    write_file(dir / "logs/rename_manifest_20240101_000000.json", manifest_with("rename", {}));
    // An empty journal is newer than the manifest. Undo takes it, finds nothing to do, and marks
    // it, so only the older manifest stays listed.
    write_file(dir / "logs/rename_manifest_20240102_000000.journal", "");
    const UndoStats stats = undo_last_operation(dir / "logs");
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(stats.manifest_path, dir / "logs/rename_manifest_20240102_000000.journal");
    EXPECT_EQ(get_undo_manifests(dir / "logs"),
              std::vector<fs::path>{dir / "logs/rename_manifest_20240101_000000.json"});
}

TEST(UndoJournal, AJournalBesideItsManifestIsALeftover) {
    TempDir dir;
    const fs::path logs = dir / "logs";
    // A journal whose stem also has a manifest, pending or _UNDONE, is a leftover and is not
    // listed, and a .json.tmp file is not a record. The journal standing alone is listed first as
    // the newest, ahead of the older manifest.
    for (const char* name : {"rename_manifest_20240101_000000.json", "rename_manifest_20240101_000000.journal",
                             "rename_manifest_20240102_000000_UNDONE.json", "rename_manifest_20240102_000000.journal",
                             "rename_manifest_20240103_000000.journal", "rename_manifest_20240103_000000.json.tmp"})
        write_file(logs / name, "");
    EXPECT_EQ(get_undo_manifests(logs), (std::vector<fs::path>{logs / "rename_manifest_20240103_000000.journal",
                                                               logs / "rename_manifest_20240101_000000.json"}));
}

// A child process runs a plan of 200 moves and is killed at a random moment; undo must then bring
// every file back to its source, none lost or left twice. The child signals when it reaches a
// random video; the kill follows after a random delay, so it lands anywhere in an operation, in
// the clean-up or in the writing of the manifest. Round 0 is not killed.
TEST(UndoJournal, KilledRunIsUndoneCompletely) {
    struct Case {
        const char* name;
        const char* dest_base;  // where the destination tree and the log folder live
        int rounds;
    };
    // Moving back from another file system flushes every copy to disk, so that case runs fewer rounds.
    const Case cases[] = {{"same file system", "/tmp", 12}, {"to another file system", "/dev/shm", 4}};
    // Every random choice comes from this seed, so a failing round's kill point follows from the
    // seed value.
    const testing::TestSeed seed;
    std::mt19937 rng(seed.value());
    // Padding makes each file's content long and unique to its name; it is checked byte for byte
    // after undo.
    const std::string padding(3000, '.');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            TempDir dir;
            TempDir dest_dir(c.dest_base);
            // The log folder lives beside the destination tree, on dest_base's file system.
            const fs::path dl = dir / "dl", logs = dest_dir / "logs";
            std::vector<PlanEntry> plan;
            std::vector<std::string> expected;
            for (int i = 0; i < 200; ++i) {
                const std::string name = "file " + std::to_string(i) + ".mkv";
                write_file(dl / name, name + padding);
                expected.push_back(name);
                plan.push_back(
                    plan_entry(dl / name, dest_dir / ("Show/Season 01/Show - E" + std::to_string(i) + ".mkv")));
            }
            std::sort(expected.begin(), expected.end());
            // signal_at picks the video, 1 to 200, at which the child writes its byte; delay_us, 0
            // to 3000 microseconds, sets how long after that the kill comes.
            const int signal_at = std::uniform_int_distribution<int>(1, 200)(rng);
            const long delay_us = std::uniform_int_distribution<long>(0, 3000)(rng);

            int reached[2];
            // The pipe carries one byte from the child to the parent when the chosen video is
            // reached.
            ASSERT_EQ(::pipe(reached), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(reached[0]);
                ::signal(SIGPIPE, SIG_IGN);  // the parent may have stopped listening
                int videos = 0;
                try {
                    // The callback counts the videos, writes the byte at signal_at and returns
                    // false every time; dl is handed in as a root, so clean-up is part of what can
                    // be cut short.
                    execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip,
                                        [&] {
                                            if (++videos == signal_at) (void)!::write(reached[1], "x", 1);
                                            return false;
                                        },
                                        {}, logs, {dl});
                } catch (const std::exception& e) {
                    // Any exception ends the child with status 1 and its message on standard
                    // error. _exit skips the exit handlers and the buffered output the child
                    // inherited from the test process.
                    std::cerr << "child: " << e.what() << "\n";
                    ::_exit(1);
                }
                ::_exit(0);
            }
            ::close(reached[1]);
            char byte;
            // Round 0 never waits for the byte, so its child runs to the end. In later rounds read
            // returns 1 only if the child got that far, and 0 if it exited first, in which case no
            // kill is sent.
            if (round > 0 && ::read(reached[0], &byte, 1) == 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
                ::kill(child, SIGKILL);
            }
            ::close(reached[0]);
            // The child is always reaped, but a clean exit is required only in round 0, since a
            // killed child ends by a signal.
            int wstatus = 0;
            ::waitpid(child, &wstatus, 0);
            if (round == 0) {
                ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
            }

            // Whatever the moment of the kill, undo must restore all 200 names in dl with their
            // own content and leave no file under the destination's Show tree.
            const UndoStats stats = undo_last_operation(logs);
            EXPECT_EQ(stats.errors, 0);
            ASSERT_EQ(files_below(dl), expected);
            for (const std::string& name : expected) ASSERT_EQ(read_file(dl / name), name + padding);
            EXPECT_EQ(files_below(dest_dir / "Show"), std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace kelvora
