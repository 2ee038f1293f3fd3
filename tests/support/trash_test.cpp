/*
 * Checks moving a file to the desktop trash and restoring it. move_to_trash returns a variant.
 * Trashed carries the location under the home trash's files folder and the file's Identity taken
 * before the move; NotTrashed carries a reason. restore takes that location, the target path and
 * the Identity, and moves the file back only if the file at the location still matches. After a
 * successful restore, neither the trashed file nor its .trashinfo entry under info remains.
 */
#include "kelvora/support/trash.h"

#include "fakes/file_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Trash, KeepsWhatTheFileWasAndRestoresOnlyThatFile) {
    TempDir dir;
    write_file(dir / "info.nfo", "release info");
    fs::last_write_time(dir / "info.nfo", fs::file_time_type(std::chrono::seconds(1'600'000'000)));
    const std::optional<trash::Identity> before = trash::identity_of(dir / "info.nfo");
    ASSERT_TRUE(before.has_value());
    // "release info" is 12 bytes.
    EXPECT_EQ(before->size, 12u);

    auto outcome = trash::move_to_trash(dir / "info.nfo");
    ASSERT_TRUE(std::holds_alternative<trash::Trashed>(outcome));
    const trash::Trashed trashed = std::get<trash::Trashed>(outcome);
    EXPECT_EQ(trashed.location.parent_path(), testing::home_trash() / "files");
    EXPECT_EQ(trashed.identity, *before);

    // Another file of the same size under that trash name is not the one.
    write_file(dir / "other.nfo", "another file");
    // The swap puts "another file", also 12 bytes, under the trash name. Equal size alone is not
    // enough, so restore refuses and touches neither file.
    fs::rename(trashed.location, dir / "kept.nfo");
    fs::rename(dir / "other.nfo", trashed.location);
    EXPECT_EQ(trash::restore(trashed.location, dir / "info.nfo", trashed.identity),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(trashed.location), "another file");
    EXPECT_FALSE(fs::exists(dir / "info.nfo"));

    fs::rename(trashed.location, dir / "other.nfo");
    fs::rename(dir / "kept.nfo", trashed.location);
    // restore returns an empty error_code on success.
    EXPECT_FALSE(trash::restore(trashed.location, dir / "info.nfo", trashed.identity));
    EXPECT_EQ(read_file(dir / "info.nfo"), "release info");
    EXPECT_FALSE(fs::exists(trashed.location));
    EXPECT_FALSE(fs::exists(testing::home_trash() / "info" / (trashed.location.filename().native() + ".trashinfo")));
}

// GLib reads the home folder once per process: the refusal is observed in a fresh process.
TEST(TrashDeathTest, AMissingHomeFolderIsNamedAsTheCause) {
    // The threadsafe style runs the child by executing the test binary again, so the changed HOME
    // is read fresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child prints the reason and the file's content, and exits 0 only when the move was
    // refused. The pattern checks that the reason names the missing folder and that the file still
    // holds "n". std::_Exit runs no destructors, so the temporary folder is removed by hand first.
    EXPECT_EXIT(
        {
            TempDir dir;
            write_file(dir / "notes.txt", "n");
            ::setenv("HOME", (dir / "gone").c_str(), 1);
            auto outcome = trash::move_to_trash(dir / "notes.txt");
            const auto* refused = std::get_if<trash::NotTrashed>(&outcome);
            std::fprintf(stderr, "%s|%s\n", refused ? refused->reason.c_str() : "trashed",
                         read_file(dir / "notes.txt").c_str());
            std::error_code ec;
            fs::remove_all(dir.path(), ec);
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "the home folder /.*/gone does not exist \\(the desktop trash needs it; check \\$HOME\\)\\|n");
}

}  // namespace
}  // namespace kelvora
