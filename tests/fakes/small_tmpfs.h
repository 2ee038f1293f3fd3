#pragma once
// A small tmpfs mounted on a folder while the object lives, to make writes fail with a full disk.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kelvora::testing {

class SmallTmpfs {
public:
    // Mounts a tmpfs of `size` ("1m", "256k", ...) on `dir`, creating the folder first. ok() is
    // false when this machine does not allow it (not root, no mount privilege); why() says why.
    explicit SmallTmpfs(const std::filesystem::path& dir, const std::string& size = "1m") : dir_(dir) {
        std::filesystem::create_directories(dir);
        const std::string options = "size=" + size;
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = "cannot mount a " + size + " tmpfs here (needs root): " + std::strerror(errno);
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace kelvora::testing
