#pragma once
// Small file systems in image files, loop-mounted on a folder while the object lives:
//  - Ext4Image: a disk that fills up and still has a desktop trash (GIO refuses to trash on
//    tmpfs), and a file system where `chattr +i` works when /tmp's does not;
//  - BtrfsImage: a file system where FICLONE (reflinks) works.

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvora::testing {

class LoopImage {
public:
    // Makes a `size` ("2M", ...) image at `image` with `mkfs` (the command, given the image's path
    // last) and mounts it on `dir` (created first). ok() is false when this machine does not allow
    // it (no mkfs program, no loop device, no such file system in the kernel, not root); why() says
    // why.
    LoopImage(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& size,
              const std::string& type, const std::string& mkfs, const std::string& package)
        : image_(image), dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(("truncate -s " + size + " '" + image.native() + "'" + quiet).c_str()) != 0 ||
            std::system((mkfs + " '" + image.native() + "'" + quiet).c_str()) != 0) {
            why_ = "cannot make a " + type + " image (" + package + " missing?)";
            return;
        }
        mounted_ = std::system(("mount -o loop '" + image.native() + "' '" + dir.native() + "'" + quiet).c_str()) == 0;
        if (!mounted_)
            why_ = "cannot loop-mount a " + type + " image here (needs root, a loop device and " + type + ")";
    }
    ~LoopImage() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(image_, ec);
    }
    LoopImage(const LoopImage&) = delete;
    LoopImage& operator=(const LoopImage&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path image_, dir_;
    bool mounted_ = false;
    std::string why_;
};

class Ext4Image : public LoopImage {
public:
    Ext4Image(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& size = "2M")
        : LoopImage(image, dir, size, "ext4", "mkfs.ext4 -q -F", "mkfs.ext4") {}
};

class BtrfsImage : public LoopImage {
public:
    // 128M is about the least mkfs.btrfs accepts; the file stays sparse.
    BtrfsImage(const std::filesystem::path& image, const std::filesystem::path& dir)
        : LoopImage(image, dir, "128M", "btrfs", "mkfs.btrfs -q -f", "mkfs.btrfs, package btrfs-progs") {}
};

}  // namespace kelvora::testing
