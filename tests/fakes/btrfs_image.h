#pragma once
// A small btrfs file system in a sparse image file, loop-mounted on a folder while the object
// lives: a file system where FICLONE (reflinks) works.

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvora::testing {

class BtrfsImage {
public:
    // ok() is false when this machine does not allow it (no mkfs.btrfs, no btrfs in the kernel, no
    // loop device, not root); why() says why.
    BtrfsImage(const std::filesystem::path& image, const std::filesystem::path& dir) : image_(image), dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string quiet = " >/dev/null 2>&1";
        // 128M is about the least mkfs.btrfs accepts; the file stays sparse.
        if (std::system(("truncate -s 128M '" + image.native() + "'" + quiet).c_str()) != 0 ||
            std::system(("mkfs.btrfs -q -f '" + image.native() + "'" + quiet).c_str()) != 0) {
            why_ = "cannot make a btrfs image (mkfs.btrfs missing? package btrfs-progs)";
            return;
        }
        mounted_ = std::system(("mount -o loop '" + image.native() + "' '" + dir.native() + "'" + quiet).c_str()) == 0;
        if (!mounted_) why_ = "cannot loop-mount a btrfs image here (needs root, a loop device and btrfs in the kernel)";
    }
    ~BtrfsImage() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(image_, ec);
    }
    BtrfsImage(const BtrfsImage&) = delete;
    BtrfsImage& operator=(const BtrfsImage&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path image_, dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace kelvora::testing
