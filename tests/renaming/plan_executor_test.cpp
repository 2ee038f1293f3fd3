/*
 * Exercises rename_file and execute_rename_plan against real temporary folders, checking results,
 * status lines and the files left on disk. The rename_file cases cover the skip, overwrite and
 * suffix strategies, move versus copy, folder creation, carried metadata, moves across file
 * systems, a full disk and a source that cannot be removed; _resolve_suffix is checked for its
 * numbering and its 9999 limit. The plan tests check RunStats counts, the byte-exact JSON manifest
 * under the logs folder, manifest naming within one second, clashes inside one run, early ends,
 * and a refusal to start without a usable log folder. A fake clock and a fixed TZ make manifest
 * names and timestamps predictable, and the undo helpers read those manifests back.
 */
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"

#include "fakes/fake_clock.h"
#include "fakes/file_tree.h"
#include "kelvora/renaming/undo.h"
#include "kelvora/support/path_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::plan_entry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// 2024-01-31T20:45:01.123456Z; 15:45:01 in the fixed zone EST5 the tests use.
constexpr double kWall = 1706733901.123456;

// Collects every status line the executor reports so a test can compare the whole sequence; the
// callback captures this, so the StatusLog must outlive any run that uses it.
struct StatusLog {
    std::vector<std::string> lines;
    StatusCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// ---- rename_file -------------------------------------------------------------------------

TEST(RenameFile, ConflictStrategiesAndModes) {
    // One table row per mode and conflict combination; each row runs in its own TempDir, so no row
    // sees another's files.
    struct Case {
        const char* name;
        std::string mode, conflict;
        std::vector<std::string> present;  // names that exist beside the destination beforehand
        bool source_exists;
        bool success;
        std::string action;
        std::string used;  // destination name actually used
        std::optional<std::string> error;
        std::vector<std::string> after;  // every file of the folder afterwards, "name=content"
    };
    // Every case moves src.mkv onto this one name, so a conflict comes only from the names in
    // present.
    const std::string dst = "Show - S01E01 - Pilot.mkv";
    // Skip still reports success with action "skipped", while a vanished source fails with action
    // "rename" and the planned destination; with _1 already present the suffix case lands on _2.
    const Case cases[] = {
        {"skip leaves both",
         "rename",
         "skip",
         {dst},
         true,
         true,
         "skipped",
         dst,
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=old", "src.mkv=new"}},
        {"overwrite replaces",
         "rename",
         "overwrite",
         {dst},
         true,
         true,
         "rename",
         dst,
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=new"}},
        {"suffix takes the first free number",
         "rename",
         "suffix",
         {dst, "Show - S01E01 - Pilot_1.mkv"},
         true,
         true,
         "rename",
         "Show - S01E01 - Pilot_2.mkv",
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=old", "Show - S01E01 - Pilot_1.mkv=old", "Show - S01E01 - Pilot_2.mkv=new"}},
        {"source vanished", "rename", "skip", {}, false, false, "rename", dst, "Source file not found", {}},
        {"copy keeps the source",
         "copy",
         "skip",
         {},
         true,
         true,
         "copy",
         dst,
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=new", "src.mkv=new"}},
        {"copy over an existing file",
         "copy",
         "overwrite",
         {dst},
         true,
         true,
         "copy",
         dst,
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=new", "src.mkv=new"}},
        {"copy with suffix",
         "copy",
         "suffix",
         {dst},
         true,
         true,
         "copy",
         "Show - S01E01 - Pilot_1.mkv",
         std::nullopt,
         {"Show - S01E01 - Pilot.mkv=old", "Show - S01E01 - Pilot_1.mkv=new", "src.mkv=new"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Existing names hold "old" and the source holds "new", so the after list shows which file
        // ended up where.
        for (const std::string& name : c.present) write_file(dir / name, "old");
        if (c.source_exists) write_file(dir / "src.mkv", "new");

        // The parse helpers return optionals, dereferenced directly because every table name is a
        // valid one.
        const FileOpResult r =
            rename_file(dir / "src.mkv", dir / dst, *parse_operation(c.mode), *parse_conflict_strategy(c.conflict));
        EXPECT_EQ(r.success, c.success);
        EXPECT_EQ(r.source, dir / "src.mkv");
        // The reported destination is the name actually used, which differs from dst only in the
        // suffix cases.
        EXPECT_EQ(r.destination, dir / c.used);
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(r.error, c.error);
        std::vector<std::string> after;
        // Builds "name=content" for each file, listed in the order files_below yields them, which
        // the after lists follow.
        for (const std::string& name : files_below(dir.path())) after.push_back(name + "=" + read_file(dir / name));
        EXPECT_EQ(after, c.after);
    }
}

TEST(RenameFile, CreatesFoldersAndMovesAFileOntoItsOwnNameWithSuffix) {
    TempDir dir;
    write_file(dir / "Show.mkv", "v");
    // Given only source and destination, the call creates both missing folder levels.
    const FileOpResult deep = rename_file(dir / "Show.mkv", dir / "Show (2010)/Season 01/Show.mkv");
    EXPECT_TRUE(deep.success);
    // A file renamed onto its own path counts as a conflict with itself, so suffix moves it to
    // Show_1 and no Show.mkv is left.
    const FileOpResult self =
        rename_file(dir / "Show (2010)/Season 01/Show.mkv", dir / "Show (2010)/Season 01/Show.mkv", Operation::rename,
                    ConflictStrategy::suffix);
    EXPECT_TRUE(self.success);
    EXPECT_EQ(self.destination, dir / "Show (2010)/Season 01/Show_1.mkv");
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{"Show (2010)/Season 01/Show_1.mkv"});

    // A regular file named blocker stops directory creation below it.
    write_file(dir / "blocker", "a file where a folder should be");
    const FileOpResult blocked =
        rename_file(dir / "Show (2010)/Season 01/Show_1.mkv", dir / "blocker/Season 01/Show.mkv");
    EXPECT_FALSE(blocked.success);
    // rfind with position 0 is a starts-with test, so only the prefix of the error text is fixed.
    EXPECT_EQ(blocked.error.value_or("").rfind("Cannot create directory: ", 0), 0u) << blocked.error.value_or("");
    // The failed move leaves its source in place.
    EXPECT_TRUE(fs::exists(dir / "Show (2010)/Season 01/Show_1.mkv"));
}

TEST(RenameFile, CopyCarriesTimesAndPermissionsAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "a.mkv", std::string(300000, 'x'));
    ::chmod((dir / "a.mkv").c_str(), 0640);
    // utimensat takes access time first and modification time second, so mtime is
    // 1500000000.123456789 and atime 1600000000.
    const struct timespec times[2] = {{1600000000, 5}, {1500000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.mkv").c_str(), times, 0), 0);

    const FileOpResult r = rename_file(dir / "a.mkv", dir / "out/b.mkv", Operation::copy, ConflictStrategy::skip);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    struct stat st;
    ASSERT_EQ(::stat((dir / "out/b.mkv").c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits and drops the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // Only whole seconds of the access time are compared.
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(read_file(dir / "out/b.mkv"), std::string(300000, 'x'));
    // The only file under out is b.mkv, so no temporary copy remains.
    EXPECT_EQ(files_below(dir / "out"), std::vector<std::string>{"b.mkv"});
}

TEST(ResolveSuffix, NumbersBeforeTheLastExtensionAndGivesUpAfter9999) {
    TempDir dir;
    // With _1 taken, the next free number is 2; the suffix goes before .srt only, so .en stays in
    // the stem.
    write_file(dir / "Show - S01E01 - Pilot.en_1.srt", "");
    EXPECT_EQ(_resolve_suffix(dir / "Show - S01E01 - Pilot.en.srt"), dir / "Show - S01E01 - Pilot.en_2.srt");
    // A name without an extension gets the suffix at its end.
    EXPECT_EQ(_resolve_suffix(dir / "README"), dir / "README_1");

    // Takes every number from 1 to 9999, so no candidate is free and the call must throw
    // TooManyConflicts naming the original path.
    for (int n = 1; n <= 9999; ++n) write_file(dir / ("ep_" + std::to_string(n) + ".mkv"), "");
    try {
        _resolve_suffix(dir / "ep.mkv");
        ADD_FAILURE() << "no error after 9999 numbers";
    } catch (const TooManyConflicts& e) {
        EXPECT_EQ(std::string(e.what()), "Too many conflicts for " + (dir / "ep.mkv").native());
    }
}

// ---- Real file systems ---------------------------------------------------------------------

TEST(RenameFile, MovesToAnotherFileSystemByCopyThenDelete) {
    TempDir disk("/tmp");
    TempDir memory("/dev/shm");
    // On one shared file system a plain rename would succeed and the copy-then-delete path would
    // not run, so the test is skipped.
    if (!testing::on_different_file_systems(disk.path(), memory.path()))
        GTEST_SKIP() << "/tmp and /dev/shm are on the same file system here";
    struct Case {
        const char* name;
        fs::path from, to;
    };
    const Case cases[] = {{"disk to memory", disk / "a.mkv", memory / "TV/a.mkv"},
                          {"memory to disk", memory / "b.mkv", disk / "TV/b.mkv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.from, "content of " + c.from.filename().native());
        ::chmod(c.from.c_str(), 0444);  // read-only
        const struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
        ::utimensat(AT_FDCWD, c.from.c_str(), times, 0);

        const FileOpResult r = rename_file(c.from, c.to);
        EXPECT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(r.action, "rename");
        EXPECT_FALSE(fs::exists(c.from));
        EXPECT_EQ(read_file(c.to), "content of " + c.from.filename().native());
        struct stat st;
        ASSERT_EQ(::stat(c.to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        // The destination folder holds only the moved file, with no leftover temporary.
        EXPECT_EQ(files_below(c.to.parent_path()), std::vector<std::string>{c.to.filename().native()});
    }
}

TEST(RenameFile, FullDiskLeavesSourceExistingFileAndNoPartialFile) {
    TempDir disk("/tmp");
    const fs::path mount = disk / "small";
    testing::SmallTmpfs tmpfs(mount);
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (needs root)";
    // The 2 MiB file cannot fit on the 1 MiB mount, so every write there runs out of room.
    const std::string big(2 * 1024 * 1024, 'v');  // twice the room there is
    write_file(disk / "big.mkv", big);

    struct Case {
        const char* name;
        std::string mode, conflict;
        bool existing;
        std::string error;
    };
    // A tmpfs mount has no usable trash, so nothing there is replaced at all.
    const std::string no_trash =
        "Cannot replace big.mkv (no usable trash: Trashing on system internal mounts is not supported); both files are "
        "kept";
    // New names fail with the system's no-space text; replacing an existing file fails earlier
    // because the old file cannot be trashed, so it is never touched.
    const Case cases[] = {{"move to a new name", "rename", "skip", false, "No space left on device"},
                          {"move over a file", "rename", "overwrite", true, no_trash},
                          {"copy over a file", "copy", "overwrite", true, no_trash},
                          {"copy to a new name", "copy", "skip", false, "No space left on device"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = mount / "Show/big.mkv";
        std::error_code ec;
        // The error_code overload keeps a missing Show folder from throwing on the first case.
        fs::remove_all(mount / "Show", ec);
        if (c.existing) write_file(dest, "the only copy");

        const FileOpResult r =
            rename_file(disk / "big.mkv", dest, *parse_operation(c.mode), *parse_conflict_strategy(c.conflict));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
        // The source survives intact in every case, moves included.
        EXPECT_EQ(read_file(disk / "big.mkv"), big);
        // Nothing partial is left on the mount, only the pre-existing file when there was one.
        EXPECT_EQ(files_below(mount),
                  c.existing ? std::vector<std::string>{"Show/big.mkv"} : std::vector<std::string>{});
        if (c.existing) {
            EXPECT_EQ(read_file(dest), "the only copy");
        }
    }
}

TEST(RenameFile, RefusedDeleteKeepsOnlyTheSourceAndSaysWhy) {
    TempDir dir;
    write_file(dir / "locked.mkv", "video");
    // Immutable applies chattr +i to the file; ok() reports whether that worked.
    testing::Immutable lock(dir / "locked.mkv");
    if (!lock.ok()) GTEST_SKIP() << "chattr +i is not supported on this file system";

    // The rename is refused, so the move copies, cannot delete the source and takes the copy back.
    const FileOpResult r = rename_file(dir / "locked.mkv", dir / "TV/locked.mkv");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Could not move locked.mkv: the source cannot be removed (Operation not permitted)");
    // No written destination is reported, since the copy was taken back.
    EXPECT_FALSE(r.written.has_value());
    EXPECT_EQ(read_file(dir / "locked.mkv"), "video");
    // TV was created for the copy but ends empty.
    EXPECT_EQ(files_below(dir / "TV"), std::vector<std::string>{});
}

// ---- execute_rename_plan -----------------------------------------------------------------

std::string manifest_element(bool success, const std::string& source, const std::string& destination,
                             const std::string& action, const std::string& error_json) {
    // Builds one results element with the manifest's exact indentation; error_json is inserted as
    // it is, so callers pass null or an already quoted string.
    return "    {\n      \"success\": " + std::string(success ? "true" : "false") + ",\n      \"source\": \"" + source +
           "\",\n      \"destination\": \"" + destination + "\",\n      \"action\": \"" + action +
           "\",\n      \"error\": " + error_json + "\n    }";
}

TEST(ExecutePlan, ReportsCountsAndWritesTheManifestByteForByte) {
    testing::ScopedFakeClock clock;
    // The fixed wall time and zone fix both the manifest's file name and its timestamp.
    clock->set_wall(kWall);
    testing::ScopedEnv tz("TZ", "EST5");
    TempDir dir;
    const fs::path dl = dir / "dl", tv = dir / "tv", logs = dir / "logs";
    write_file(dl / "Amélie.S01E01.mkv", "v1");
    write_file(dl / "Amélie.S01E01.en.srt", "s1");
    // The byte 0xFF is not valid UTF-8; the status line shows it as U+FFFD while the manifest
    // keeps it recoverable.
    write_file(dl / "Sh\xffw.S01E02.mkv", "v2");
    write_file(dl / "Sh\xffw.S01E02.srt", "s2");
    // This existing destination makes the second entry skip under the skip strategy.
    write_file(tv / "Sh\xffw - S01E02.mkv", "already there");
    const std::vector<PlanEntry> plan = {
        plan_entry(dl / "Amélie.S01E01.mkv", tv / "Amélie - S01E01.mkv",
                   {{dl / "Amélie.S01E01.en.srt", tv / "Amélie - S01E01.en.srt"}}),
        plan_entry(dl / "Sh\xffw.S01E02.mkv", tv / "Sh\xffw - S01E02.mkv",
                   {{dl / "Sh\xffw.S01E02.srt", tv / "Sh\xffw - S01E02.srt"}}),
        plan_entry(dl / "gone.mkv", tv / "gone.mkv"),
    };

    StatusLog status;
    // Passes an empty cancel check, the status callback, the logs folder and dl as the source
    // folder to clean up afterwards.
    const RunStats stats =
        execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip, {}, status.callback(), logs, {dl});

    // Each entry gets an "[i/total]" line; moved subtitles follow indented, a skipped entry adds
    // nothing, and a failure adds an ERROR line.
    EXPECT_EQ(status.lines, (std::vector<std::string>{
                                "[1/3] Amélie.S01E01.mkv \u2192 Amélie - S01E01.mkv",
                                "  Subtitle: Amélie.S01E01.en.srt",
                                "[2/3] Sh\uFFFDw.S01E02.mkv \u2192 Sh\uFFFDw - S01E02.mkv",
                                "[3/3] gone.mkv \u2192 gone.mkv",
                                "  ERROR: Source file not found",
                                "Cleaning up source folders...",
                                "  Moved 0 residual file(s) to trash",
                                "  Removed 0 empty folder(s)",
                            }));
    // Counts are per plan entry, so the subtitle adds nothing: one completed, one skipped, one
    // error, three in all.
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.skipped, 1);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.total, 3);
    // The cleanup counts hold values, zero here, because source folders were passed.
    EXPECT_EQ(stats.residual_files_deleted, 0);
    EXPECT_EQ(stats.empty_folders_removed, 0);
    EXPECT_TRUE(fs::exists(dl / "Sh\xffw.S01E02.srt"));  // a skipped video's subtitles stay

    // The manifest, named in local time; the byte 0xFF stored as U+10FFFF.
    ASSERT_EQ(files_below(logs),
              (std::vector<std::string>{".kelvora-run.lock", "rename_manifest_20240131_154501.json"}));
    const std::string d = dl.native(), t = tv.native(), ff = "\xF4\x8F\xBF\xBF";
    // The timestamp is written in UTC with microseconds; each subtitle is its own element after
    // its video, and the skipped entry records success true with action "skipped".
    const std::string expected =
        "{\n  \"version\": 1,\n  \"timestamp\": \"2024-01-31T20:45:01.123456+00:00\",\n  \"mode\": \"rename\",\n"
        "  \"results\": [\n" +
        manifest_element(true, d + "/Amélie.S01E01.mkv", t + "/Amélie - S01E01.mkv", "rename", "null") + ",\n" +
        manifest_element(true, d + "/Amélie.S01E01.en.srt", t + "/Amélie - S01E01.en.srt", "rename", "null") + ",\n" +
        manifest_element(true, d + "/Sh" + ff + "w.S01E02.mkv", t + "/Sh" + ff + "w - S01E02.mkv", "skipped", "null") +
        ",\n" + manifest_element(false, d + "/gone.mkv", t + "/gone.mkv", "rename", "\"Source file not found\"") +
        "\n  ]\n}";
    EXPECT_EQ(read_file(logs / "rename_manifest_20240131_154501.json"), expected);

    // Texts that need escapes come out as the JSON library writes them.
    const std::vector<FileOpResult> odd = {{false,
                                            "dl/a\"b\\c\td.mkv",
                                            "tv/\x01\xff\u00e9.mkv",
                                            "re\"name",
                                            "Unknown conflict strategy: m\xff\nx",
                                            {},
                                            {},
                                            {}}};
    const std::string text = detail::manifest_text(odd, "co\"py", kWall);
    // Parsing the text and writing it back through json_text::manifest must give the same bytes.
    EXPECT_EQ(text, json_text::manifest(json::parse(text)));
    // path_text::from_json_text turns the stored destination back into its original bytes, 0x01
    // and 0xFF included.
    EXPECT_EQ(path_text::from_json_text(json::parse(text)["results"][0]["destination"].get<std::string>()),
              "tv/\x01\xff\u00e9.mkv");
}

TEST(ExecutePlan, ManifestsOfOneSecondKeepDistinctNamesInTheOrderOfWriting) {
    testing::ScopedFakeClock clock;
    testing::ScopedEnv tz("TZ", "EST5");
    TempDir dir;
    const fs::path logs = dir / "logs";
    // Three runs in one second (the last with zero microseconds), then one a second later.
    for (double wall : {kWall, kWall + 0.5, 1706733901.0, kWall + 1}) {
        clock->set_wall(wall);
        // Without source folders no cleanup runs, so both cleanup counts stay empty.
        const RunStats stats = execute_rename_plan({}, Operation::copy, ConflictStrategy::skip, {}, {}, logs);
        EXPECT_FALSE(stats.residual_files_deleted.has_value());
        EXPECT_FALSE(stats.empty_folders_removed.has_value());
    }
    // With zero microseconds the timestamp carries no fraction.
    EXPECT_EQ(read_file(logs / "rename_manifest_20240131_154501_0003.json"),
              "{\n  \"version\": 1,\n  \"timestamp\": \"2024-01-31T20:45:01+00:00\",\n  \"mode\": \"copy\",\n"
              "  \"results\": []\n}");
    // get_undo_manifests lists newest first, numbered names before the plain name of the same
    // second.
    const std::vector<fs::path> expected = {
        logs / "rename_manifest_20240131_154502.json", logs / "rename_manifest_20240131_154501_0003.json",
        logs / "rename_manifest_20240131_154501_0002.json", logs / "rename_manifest_20240131_154501.json"};
    EXPECT_EQ(get_undo_manifests(logs), expected);
    // An undone manifest still holds its number.
    undo_last_operation(logs);
    // The two undos take the 154502 manifest and _0003; writing again at second 154502 must then
    // pick _0002, which now heads the list.
    undo_last_operation(logs);
    clock->set_wall(kWall + 1);
    _write_manifest(logs, {}, Operation::rename);
    EXPECT_EQ(get_undo_manifests(logs).front(), logs / "rename_manifest_20240131_154502_0002.json");
}

TEST(ExecutePlan, ClashesWithinOneRunNeverReplaceWhatTheRunPlaced) {
    struct Case {
        const char* conflict;
        std::vector<std::string> statuses;  // of the three video operations
        std::vector<std::string> after;     // "name=content" below the folder
    };
    // Overwrite refuses both clashes with distinct reasons: x was already filled by this run, and
    // b is a file this run moves.
    const Case cases[] = {
        {"overwrite",
         {"ok", "Destination already filled by this run; not replaced",
          "Destination is a file that this run moves; not replaced"},
         {"dl/b.mkv=B", "dl/c.mkv=C", "tv/x.mkv=A"}},
        {"skip", {"ok", "skipped", "skipped"}, {"dl/b.mkv=B", "dl/c.mkv=C", "tv/x.mkv=A"}},
        // By its turn, c's destination b has moved on to x_1.
        {"suffix", {"ok", "ok", "ok"}, {"dl/b.mkv=C", "tv/x.mkv=A", "tv/x_1.mkv=B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conflict);
        TempDir dir;
        write_file(dir / "dl/a.mkv", "A");
        write_file(dir / "dl/b.mkv", "B");
        write_file(dir / "dl/c.mkv", "C");
        // a and b both go to x; c goes onto b, which is itself a source of this run.
        const std::vector<PlanEntry> plan = {plan_entry(dir / "dl/a.mkv", dir / "tv/x.mkv"),
                                             plan_entry(dir / "dl/b.mkv", dir / "tv/x.mkv"),
                                             plan_entry(dir / "dl/c.mkv", dir / "dl/b.mkv")};
        const fs::path logs = dir / "logs";
        execute_rename_plan(plan, Operation::rename, *parse_conflict_strategy(c.conflict), {}, {}, logs, {dir / "dl"});
        const auto manifests = get_undo_manifests(logs);
        ASSERT_EQ(manifests.size(), 1u);
        const json results = json::parse(read_file(manifests[0]))["results"];
        std::vector<std::string> statuses;
        // Reduces each manifest result to its error text, "skipped" or "ok".
        for (const json& r : results)
            statuses.push_back(!r["success"].get<bool>()  ? r["error"].get<std::string>()
                               : r["action"] == "skipped" ? "skipped"
                                                          : "ok");
        EXPECT_EQ(statuses, c.statuses);
        std::vector<std::string> after;
        for (const std::string& name : files_below(dir.path()))
            if (name.rfind("logs/", 0) != 0) after.push_back(name + "=" + read_file(dir / name));
        std::vector<std::string> expected = c.after;
        // Sorted so the expectation matches the order files_below yields.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(after, expected);
    }
}

TEST(ExecutePlan, ARunThatEndsEarlyStillLeavesItsManifest) {
    struct Case {
        const char* name;
        bool cancel;  // else the status callback fails
        const char* message;
    };
    const Case cases[] = {{"cancel", true, "Cancelled by user"}, {"failing callback", false, "window closed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<PlanEntry> plan;
        for (int i = 1; i <= 5; ++i) {
            const std::string n = std::to_string(i);
            write_file(dir / ("dl/" + n + ".mkv"), n);
            write_file(dir / ("dl/" + n + ".nfo"), n);
            plan.push_back(plan_entry(dir / ("dl/" + n + ".mkv"), dir / ("tv/" + n + ".mkv")));
        }
        // Counts calls to the cancel check; the third call returns true, which stops the run
        // before the third video moves.
        int checks = 0;
        StatusLog status;
        StatusCallback callback = status.callback();
        if (!c.cancel) {
            callback = [&](const std::string& line) {
                status.lines.push_back(line);
                // Throws on the third video's line, which is reported after that video has moved.
                if (line.rfind("[3/5]", 0) == 0) throw std::runtime_error("window closed");
            };
        }
        try {
            execute_rename_plan(plan, Operation::rename, ConflictStrategy::skip,
                                [&] { return c.cancel && ++checks == 3; }, callback, dir / "logs", {dir / "dl"});
            ADD_FAILURE() << "the run did not end early";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            if (c.cancel) {
                // Cancelling throws RenameCancelled, whose message is "Cancelled by user".
                EXPECT_NE(dynamic_cast<const RenameCancelled*>(&e), nullptr);
            }
        }
        // A video's line follows its move, so the failing callback ends the run after the third.
        const std::vector<std::string> moved =
            c.cancel ? std::vector<std::string>{"1.mkv", "2.mkv"} : std::vector<std::string>{"1.mkv", "2.mkv", "3.mkv"};
        // A cancelled run's last line is "Operation cancelled"; the failing run ends on the line
        // that threw.
        EXPECT_EQ(status.lines.back(), c.cancel ? "Operation cancelled" : "[3/5] 3.mkv \u2192 3.mkv");
        EXPECT_EQ(files_below(dir / "tv"), moved);
        // The .nfo files stay in dl, so an early end skips the source-folder cleanup.
        EXPECT_TRUE(fs::exists(dir / "dl/1.nfo"));  // no clean-up

        const auto manifests = get_undo_manifests(dir / "logs");
        ASSERT_EQ(manifests.size(), 1u);
        EXPECT_EQ(manifests[0].extension(), ".json");
        // The manifest records exactly the moves made before the end.
        EXPECT_EQ(json::parse(read_file(manifests[0]))["results"].size(), moved.size());
        const UndoStats undo = undo_last_operation(dir / "logs");
        EXPECT_EQ(undo.restored, static_cast<int>(moved.size()));
        // After undo, dl again holds five videos and five .nfo files, ten in all.
        EXPECT_EQ(files_below(dir / "dl").size(), 10u);
    }
}

TEST(ExecutePlan, DoesNotStartWhenItCannotBeRecorded) {
    TempDir dir;
    write_file(dir / "dl/a.mkv", "A");
    // A regular file at the logs path means no log folder can be created there.
    write_file(dir / "logs", "a file where the log folder should be");
    EXPECT_THROW(execute_rename_plan({plan_entry(dir / "dl/a.mkv", dir / "tv/a.mkv")}, Operation::rename,
                                     ConflictStrategy::skip, {}, {}, dir / "logs"),
                 std::system_error);
    // The run threw before moving anything, so the source is unchanged and tv was never created.
    EXPECT_EQ(read_file(dir / "dl/a.mkv"), "A");
    EXPECT_FALSE(fs::exists(dir / "tv"));
}

}  // namespace
}  // namespace kelvora
