#pragma once
// A small ext4 file system in an image file, loop-mounted on a folder while the object lives: a
// disk that fills up and still has a desktop trash (GIO refuses to trash on tmpfs), and a file
// system where `chattr +i` works when /tmp's does not.

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kelvora::testing {

class Ext4Image {
public:
    // Makes a `size` ("2M", ...) image at `image` and mounts it on `dir` (created first). ok() is
    // false when this machine does not allow it (no mkfs.ext4, no loop device, not root); why()
    // says why.
    Ext4Image(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& size = "2M")
        : image_(image), dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string quiet = " >/dev/null 2>&1";
        if (std::system(("truncate -s " + size + " '" + image.native() + "'" + quiet).c_str()) != 0 ||
            std::system(("mkfs.ext4 -q -F '" + image.native() + "'" + quiet).c_str()) != 0) {
            why_ = "cannot make an ext4 image (mkfs.ext4 missing?)";
            return;
        }
        mounted_ = std::system(("mount -o loop '" + image.native() + "' '" + dir.native() + "'" + quiet).c_str()) == 0;
        if (!mounted_) why_ = "cannot loop-mount an ext4 image here (needs root and a loop device)";
    }
    ~Ext4Image() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove(image_, ec);
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path image_, dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace kelvora::testing
