// Reading only regular files: FIFOs, devices and folders named like media never block a reader.

#include "kelvora/support/fs_ops.h"

#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::fs_ops {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Links are followed to decide. A link to a regular file opens, while links to a FIFO or a device
// give not_regular_file. A folder and a missing name give the system errors EISDIR and ENOENT.
TEST(OpenRegularFile, OpensRegularFilesAndLinksToThemOnly) {
    TempDir dir;
    testing::write_file(dir / "video.mkv", "content");
    fs::create_symlink(dir / "video.mkv", dir / "link.mkv");
    ASSERT_EQ(::mkfifo((dir / "pipe.mkv").c_str(), 0644), 0);
    fs::create_symlink(dir / "pipe.mkv", dir / "to_pipe.mkv");
    fs::create_symlink("/dev/null", dir / "device.mkv");
    fs::create_directory(dir / "folder.mkv");

    struct Case {
        const char* name;
        std::error_code expected;
    };
    const Case cases[] = {
        {"video.mkv", {}},
        {"link.mkv", {}},
        {"pipe.mkv", not_regular_file()},
        {"to_pipe.mkv", not_regular_file()},
        {"device.mkv", not_regular_file()},
        {"folder.mkv", std::error_code(EISDIR, std::system_category())},
        {"missing.mkv", std::error_code(ENOENT, std::system_category())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        UniqueFd fd = open_regular_file(dir / c.name, ec);
        EXPECT_EQ(ec, c.expected) << ec.message();
        // A usable descriptor comes back exactly when no error is set.
        EXPECT_EQ(fd.get() >= 0, !c.expected);
        if (fd.get() >= 0) {
            char buffer[16] = {};
            // 7 is the length of "content", reached through either the file or its link.
            EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 7);
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads of the file are ordinary again";
        }
    }
    EXPECT_EQ(not_regular_file().message(), "Not a regular file");
}

TEST(SafeCopy, RefusesToReadAFifoAndWritesNothing) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "x.S01E02.mkv").c_str(), 0644), 0);
    // The FIFO is refused before any destination is created.
    EXPECT_EQ(safe_copy(dir / "x.S01E02.mkv", dir / "copy.mkv", false), not_regular_file());
    EXPECT_FALSE(exists_no_follow(dir / "copy.mkv"));
    // A count of one entry shows the FIFO alone remains, with no copy or partial file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvora::fs_ops
