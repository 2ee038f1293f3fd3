// The one writer of whole files: content lands complete or not at all, and never beside a
// temporary file.
#include "kelvora/support/atomic_file.h"

#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AtomicFileWriter, PiecesOfEverySizeArriveInOrderAndAReplacedFileKeepsItsMode) {
    TempDir dir;
    const fs::path target = dir / "cache.json";
    write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);

    // Small pieces are buffered, large ones written directly; the buffer also fills and flushes.
    std::string expected;
    AtomicFileWriter out(target);
    for (std::size_t size : {1u, 70'000u, 10u, 600'000u, 600'000u, 3u, 2'000'000u, 5u}) {
        const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
        out.append(piece);
        expected += piece;
    }
    EXPECT_EQ(read_file(target), "old");  // untouched until the commit
    out.commit();
    EXPECT_EQ(read_file(target), expected);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});

    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});
}

TEST(AtomicFileWriter, NeverReplaceRefusesATakenNameAndAnUncommittedWriterLeavesNothing) {
    TempDir dir;
    const fs::path taken = dir / "record.json";
    write_file(taken, "first run");
    {
        AtomicFileWriter out(taken, AtomicFileWriter::Replace::never);
        out.append("second run");
        try {
            out.commit();
            ADD_FAILURE() << "a taken name was replaced";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
            EXPECT_EQ(e.path1(), taken);
        }
    }
    EXPECT_EQ(read_file(taken), "first run");
    {
        AtomicFileWriter dropped(dir / "other.json");
        dropped.append("never committed");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});

    // A folder that does not exist fails at once, naming the target.
    try {
        write_file_atomically(dir / "missing/x.json", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), dir / "missing/x.json");
    }
}

// The temporary name does not grow with the target's: a name of the longest length a file system
// takes (255 bytes) is written like any other.
TEST(AtomicFileWriter, TargetsWithTheLongestNamesAreWritten) {
    TempDir dir;
    for (std::size_t length : {200u, 240u, 253u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".nfo";
        write_file_atomically(dir / name, "first");
        write_file_atomically(dir / name, "second");
        EXPECT_EQ(read_file(dir / name), "second") << length;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name}) << length;
        fs::remove(dir / name);
    }
}

}  // namespace
}  // namespace kelvora
