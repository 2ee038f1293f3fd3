#include "kelvora/support/fs_ops.h"

#include "kelvora/support/atomic_file.h"
#include "kelvora/support/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace kelvora::fs_ops {

namespace fs = std::filesystem;

namespace {

const char* c_path(const fs::path& p) { return p.empty() ? "." : p.c_str(); }

std::error_code errno_code(int e) { return {e, std::system_category()}; }
std::error_code last_error() { return errno_code(errno); }

using Fd = UniqueFd;

fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// A name for a temporary file in `dir` that no other writer uses: hidden, short (the
// destination's own name may already be as long as a name can be), random.
fs::path temporary_name(const fs::path& dir) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<unsigned long long>(::getpid()) << 20)};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".kelvora-partial-%d-%u-%08llx", static_cast<int>(::getpid()), counter++,
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return dir / buf;
}

std::error_code copy_content(int in, int out, off_t expected_size) {
    bool kernel_copy = true;
    off_t copied = 0;
    std::vector<char> buffer;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) {
                copied += n;
                continue;
            }
            if (n == 0 && (copied > 0 || expected_size == 0)) return {};
            if (n < 0 && errno == EINTR) continue;
            // Not supported between these files (or a file system that reports no data for a
            // file that has some): plain reads and writes from where the offsets stand.
            if (n == 0 || errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EBADF || errno == ETXTBSY) {
                kernel_copy = false;
                continue;
            }
            return last_error();
        }
        if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return {};
        if (auto ec = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return ec;
    }
}

// Content, permission bits and times of the open source into the open temporary file, then the
// temporary file flushed to disk.
std::error_code fill_temporary(int in, const struct stat& st, int out) {
    if (auto ec = copy_content(in, out, st.st_size)) return ec;
    if (::fchmod(out, st.st_mode & 07777) != 0) return last_error();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return last_error();
    if (::fsync(out) != 0) return last_error();
    return {};
}

// Gives an unnamed (O_TMPFILE) file a name. EEXIST when the name is taken.
std::error_code link_unnamed(int fd, const fs::path& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, c_path(name), AT_SYMLINK_FOLLOW) == 0) return {};
    int e = errno;
    if (e == EEXIST) return errno_code(e);
    // Without /proc: linking the descriptor itself needs a privilege that root has.
    if (::linkat(fd, "", AT_FDCWD, c_path(name), AT_EMPTY_PATH) == 0) return {};
    return last_error();
}

// The copy through a named temporary file, for file systems without unnamed ones.
std::error_code copy_through_named(int in, const struct stat& st, const fs::path& dest, bool replace) {
    const fs::path dir = folder_of(dest);
    fs::path tmp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        tmp = temporary_name(dir);
        out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0 && errno != EEXIST) return last_error();
    }
    if (out.get() < 0) return errno_code(EEXIST);
    std::error_code ec = fill_temporary(in, st, out.get());
    if (!ec) ec = out.close_checked();
    if (!ec) ec = replace ? rename_replace(tmp, dest) : rename_noreplace(tmp, dest);
    if (ec) ::unlink(tmp.c_str());
    return ec;
}

}  // namespace

std::optional<FileId> file_id(const fs::path& p) {
    struct stat st;
    if (::lstat(c_path(p), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool exists_no_follow(const fs::path& p) {
    struct stat st;
    return ::lstat(c_path(p), &st) == 0;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    if (::stat(c_path(a), &sa) != 0 || ::stat(c_path(b), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev;
}

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
    return ::rename(c_path(from), c_path(to)) == 0 ? std::error_code{} : last_error();
}

std::error_code rename_noreplace(const fs::path& from, const fs::path& to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, c_path(from), AT_FDCWD, c_path(to), RENAME_NOREPLACE) == 0) return {};
    {
        int e = errno;
        // Only a file system that does not know the flag gets the fallback.
        if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return errno_code(e);
    }
#endif
    // A hard link fails when the name is taken, atomically; then the old name goes.
    if (::link(c_path(from), c_path(to)) == 0) {
        if (::unlink(c_path(from)) != 0) {
            std::error_code ec = last_error();
            ::unlink(c_path(to));
            return ec;
        }
        return {};
    }
    int e = errno;
    if (e == EEXIST || e == EXDEV || e == ENOENT) return errno_code(e);
    // No hard links here (a folder, or a file system without them): test, then rename.
    if (exists_no_follow(to)) return errno_code(EEXIST);
    return rename_replace(from, to);
}

namespace {

#ifdef O_TMPFILE
// The copy through an unnamed file, which vanishes by itself if the process dies before the file
// gets its name. `unsupported` is set when this file system cannot do it.
std::error_code copy_through_unnamed(int in, const struct stat& st, const fs::path& dest, bool replace,
                                     bool& unsupported) {
    const fs::path dir = folder_of(dest);
    Fd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return last_error();
    }
    if (auto ec = fill_temporary(in, st, out.get())) return ec;
    if (!replace) {
        std::error_code ec = link_unnamed(out.get(), dest);
        unsupported = ec && ec != std::errc::file_exists;
        return ec;
    }
    // Replacing needs a rename: the complete, flushed copy gets a hidden name first.
    fs::path tmp;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = temporary_name(dir);
        ec = link_unnamed(out.get(), tmp);
        if (ec != std::errc::file_exists) break;
    }
    if (ec) {
        unsupported = true;
        return ec;
    }
    ec = rename_replace(tmp, dest);
    if (ec) ::unlink(tmp.c_str());
    return ec;
}
#endif

}  // namespace

namespace {

// Clones the open `in` into the open `out` and gives it the source's permission bits and times,
// then flushes it.
std::error_code clone_into(int in, const struct stat& st, int out) {
    if (::ioctl(out, FICLONE, in) != 0) return last_error();
    if (::fchmod(out, st.st_mode & 07777) != 0) return last_error();
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return last_error();
    if (::fsync(out) != 0) return last_error();
    return {};
}

}  // namespace

std::error_code hard_link(const fs::path& source, const fs::path& dest) {
    if (::linkat(AT_FDCWD, c_path(source), AT_FDCWD, c_path(dest), AT_SYMLINK_FOLLOW) == 0) return {};
    return last_error();
}

std::error_code reflink(const fs::path& source, const fs::path& dest) {
    std::error_code opened;
    Fd in = open_regular_file(source, opened);
    if (opened) return opened;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (exists_no_follow(dest)) return errno_code(EEXIST);
    const fs::path dir = folder_of(dest);
#ifdef O_TMPFILE
    {
        Fd out(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (out.get() >= 0) {
            if (auto ec = clone_into(in.get(), st, out.get())) return ec;
            std::error_code ec = link_unnamed(out.get(), dest);
            if (!ec) fsync_dir(dir);
            if (!ec || ec == std::errc::file_exists) return ec;
            // Could not name the unnamed file: the named way below.
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return last_error();
        }
    }
#endif
    fs::path tmp;
    Fd out;
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        tmp = temporary_name(dir);
        out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0 && errno != EEXIST) return last_error();
    }
    if (out.get() < 0) return errno_code(EEXIST);
    std::error_code ec = clone_into(in.get(), st, out.get());
    if (!ec) ec = out.close_checked();
    if (!ec) ec = rename_noreplace(tmp, dest);
    if (ec)
        ::unlink(tmp.c_str());
    else
        fsync_dir(dir);
    return ec;
}

std::error_code make_symlink(const fs::path& target, const fs::path& dest) {
    return ::symlink(target.c_str(), c_path(dest)) == 0 ? std::error_code{} : last_error();
}

bool is_cannot_link_error(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
    switch (ec.value()) {
        case EXDEV:
        case EOPNOTSUPP:
        case EINVAL:
        case ENOTTY:
        case ENOSYS:
        case EPERM:
        case EMLINK:
            return true;
        default:
            return false;
    }
}

std::optional<std::uint64_t> device_for_new(const fs::path& p) {
    fs::path at = p.empty() ? fs::path(".") : p;
    for (;;) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_dev);
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        fs::path up = at.parent_path();
        if (up.empty()) up = ".";
        if (up == at) return std::nullopt;
        at = up;
    }
}

std::optional<bool> can_clone_into(const fs::path& source, const fs::path& dir) {
#ifdef O_TMPFILE
    std::error_code opened;
    Fd in = open_regular_file(source, opened);
    if (opened) return std::nullopt;
    Fd out(::open(c_path(dir), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::nullopt;
    if (::ioctl(out.get(), FICLONE, in.get()) == 0) return true;
    const std::error_code ec = last_error();
    if (is_cannot_link_error(ec)) return false;
    return std::nullopt;
#else
    (void)source;
    (void)dir;
    return std::nullopt;
#endif
}

namespace {

class NotRegularFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvora.file_type"; }
    std::string message(int) const override { return "Not a regular file"; }
};

}  // namespace

std::error_code not_regular_file() {
    static const NotRegularFileCategory category;
    return {1, category};
}

UniqueFd open_regular_file(const fs::path& p, std::error_code& ec) {
    ec.clear();
    Fd fd(::open(c_path(p), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        ec = last_error();
        return Fd();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        ec = last_error();
        return Fd();
    }
    if (S_ISDIR(st.st_mode)) {
        ec = errno_code(EISDIR);
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        ec = not_regular_file();
        return Fd();
    }
    // Back to ordinary reads for the regular file.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::error_code safe_copy(const fs::path& source, const fs::path& dest, bool replace) {
    std::error_code opened;
    Fd in = open_regular_file(source, opened);
    if (opened) return opened;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (!replace && exists_no_follow(dest)) return errno_code(EEXIST);

    std::error_code ec;
#ifdef O_TMPFILE
    bool unsupported = false;
    ec = copy_through_unnamed(in.get(), st, dest, replace, unsupported);
    if (ec && unsupported) {
        if (::lseek(in.get(), 0, SEEK_SET) != 0) return last_error();
        ec = copy_through_named(in.get(), st, dest, replace);
    }
#else
    ec = copy_through_named(in.get(), st, dest, replace);
#endif
    if (ec) return ec;
    // The new name on disk too (best effort: the content itself is already flushed).
    fsync_dir(folder_of(dest));
    return {};
}

std::error_code remove_file(const fs::path& p) {
    struct stat st;
    if (::lstat(c_path(p), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
    if (::unlink(c_path(p)) == 0) return {};
    std::error_code ec = last_error();
    // Only a regular file's own permissions can stand in the way (and changing a link's would
    // change the file it points to).
    if (!is_permission_error(ec) || !S_ISREG(st.st_mode)) return ec;
    if (make_owner_writable(p)) return ec;
    if (::unlink(c_path(p)) == 0) return {};
    // Still refused (an immutable folder, say): the file keeps its permissions as they were.
    ec = last_error();
    ::chmod(c_path(p), st.st_mode & 07777);
    return ec;
}

std::error_code remove_empty_dir(const fs::path& p) {
    return ::rmdir(c_path(p)) == 0 ? std::error_code{} : last_error();
}

bool is_empty_dir(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(p.empty() ? fs::path(".") : p, ec))) return false;
    fs::directory_iterator it(p.empty() ? fs::path(".") : p, ec);
    return !ec && it == fs::directory_iterator();
}

std::error_code create_directories(const fs::path& p) {
    if (p.empty()) return {};
    std::error_code ec;
    fs::create_directories(p, ec);
    return ec;
}

std::error_code fsync_dir(const fs::path& dir) {
    Fd fd(::open(c_path(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    return ::fsync(fd.get()) == 0 ? std::error_code{} : last_error();
}

void walk_below(const fs::path& top,
                const std::function<bool(const fs::path& folder, std::string_view name, bool is_folder)>& visit) {
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(c_path(folder));
        if (!dir) continue;
        while (const struct dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            bool is_folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                is_folder =
                    ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (!visit(folder, name, is_folder)) {
                ::closedir(dir);
                return;
            }
            if (is_folder) pending.push_back(folder / std::string(name));
        }
        ::closedir(dir);
    }
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::error_code make_owner_writable(const fs::path& p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    return ec;
}

fs::path user_home_folder() {
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    if (home && *home) return fs::path(home);
#ifndef _WIN32
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
#endif
    return {};
}

bool is_file_system_root(const fs::path& folder) {
    const fs::path f = folder.empty() ? fs::path(".") : folder;
    struct stat self, parent;
    if (::stat(f.c_str(), &self) != 0) return false;
    if (::stat((f / "..").c_str(), &parent) != 0) return false;
    // "/" is its own parent; a mount point sits on another device than its parent.
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace kelvora::fs_ops
