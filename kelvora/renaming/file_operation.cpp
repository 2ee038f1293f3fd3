// One file operation of a run: the move, copy or link of one file, with its fallbacks, its
// clash handling and its lines in the run's journal.
#include "kelvora/renaming/file_operation.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::string op_error_text(const std::error_code& ec) {
    if (fs_ops::is_permission_error(ec)) return "Access denied: " + ec.message() + ". File may be in use or read-only.";
    return ec.message();
}

// The two names resolve (links followed) to one file.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::stat(a.empty() ? "." : a.c_str(), &sa) == 0 && ::stat(b.empty() ? "." : b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_link(const fs::path& p) {
    struct stat st;
    return ::lstat(p.empty() ? "." : p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A symbolic link's target as an absolute path, so the link means the same file wherever it
// goes. Empty when it cannot be read.
fs::path absolute_link_target(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) return {};
    if (target.is_absolute()) return target;
    fs::path folder = fs::canonical(fs::absolute(link, ec).parent_path(), ec);
    if (ec) return {};
    return (folder / target).lexically_normal();
}

// Moves a symbolic link as a new link with the absolute target at `dest` (never over a file
// there), then removes the old one. Errors as a rename's: EEXIST, ENOENT for a missing folder.
std::error_code move_link(const fs::path& source, const fs::path& dest, const fs::path& target) {
    const fs::path folder = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
    fs::path tmp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = folder / (".kelvora-link-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
        if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
        if (errno != EEXIST) return errno_code(errno);
        tmp.clear();
    }
    if (tmp.empty()) return errno_code(EEXIST);
    if (auto ec = fs_ops::rename_noreplace(tmp, dest)) {
        ::unlink(tmp.c_str());
        return ec;
    }
    if (::unlink(source.c_str()) != 0) {
        const std::error_code ec = errno_code(errno);
        ::unlink(dest.c_str());
        return ec;
    }
    return {};
}

// Why a hard link or clone cannot be made between these places.
std::string cannot_link_reason(const std::error_code& ec) {
    if (ec.value() == EXDEV) return "the destination is on another file system";
    return "the file system cannot do it here (" + ec.message() + ")";
}

// The destination already is what the link operation would make: the same file (a hard link),
// or a symbolic link that leads to the source.
bool already_linked(Operation mode, const fs::path& source, const fs::path& dest) {
    struct stat src, dst;
    if (::stat(source.c_str(), &src) != 0 || ::lstat(dest.c_str(), &dst) != 0) return false;
    if (mode == Operation::hardlink)
        return S_ISREG(dst.st_mode) && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    if (mode == Operation::symlink)
        return S_ISLNK(dst.st_mode) && ::stat(dest.c_str(), &dst) == 0 && src.st_dev == dst.st_dev &&
               src.st_ino == dst.st_ino;
    return false;
}

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& p) {
    struct stat st;
    if (::lstat(p.empty() ? "." : p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace detail {

FileOpResult rename_file_in_run(const fs::path& source, const fs::path& dest, Operation mode, ConflictStrategy conflict,
                                RunContext* run, LinkFallback link_fallback) {
    const std::string action(to_text(mode));
    FileOpResult r{false, source, dest, action, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    RunJournal* journal = run ? run->journal : nullptr;
    // A link operation turns into a copy where the link cannot be made and the fallback says so.
    const bool link = is_link_operation(mode);
    bool copy = mode == Operation::copy;
    // What a symbolic link points at: the download by its absolute path.
    fs::path symlink_target;
    if (mode == Operation::symlink) {
        std::error_code ec;
        symlink_target = source.is_absolute() ? source : fs::absolute(source, ec).lexically_normal();
    }
    // The folders this operation created, deepest first: a link that cannot be made leaves none.
    std::vector<fs::path> made_folders;
    auto remove_made_folders = [&]() {
        for (const fs::path& folder : made_folders) fs_ops::remove_empty_dir(folder);
        made_folders.clear();
    };
    // Only "overwrite" can replace a file, so only then does the run need to know its own files.
    const bool guarded = run && conflict == ConflictStrategy::overwrite;
    // When the operation fails after the file at the destination went to the trash, that file
    // is put back, so that the library never ends up with less than it had.
    fs::path replaced_at;
    auto put_back_replaced = [&]() {
        if (!r.replaced_to_trash) return;
        const std::string name = path_text::display_name(replaced_at);
        if (auto ec = trash::restore(r.replaced_to_trash->location, replaced_at, r.replaced_to_trash->identity)) {
            log().warn("Replaced file left in the trash: {}: {}", path_text::display(r.replaced_to_trash->location),
                       ec.message());
            *r.error += "; the replaced " + name + " stays in the trash (" + ec.message() + ")";
            return;
        }
        log().info("Put the replaced file back from the trash: {}", path_text::display(replaced_at));
        *r.error += "; the replaced " + name + " was put back from the trash";
        r.replaced_to_trash.reset();
    };
    auto fail = [&](std::string error) {
        if (journal) journal->abandoned();
        if (link) remove_made_folders();
        r.error = std::move(error);
        put_back_replaced();
        return r;
    };
    auto done = [&](const fs::path& placed_at) {
        if (guarded) {
            if (auto id = fs_ops::file_id(placed_at)) run->filled.insert(*id);
        }
        r.success = true;
        return r;
    };

    // A moved link keeps meaning the same file: it is made anew with an absolute target.
    fs::path link_target;
    if (mode == Operation::rename && is_link(source)) link_target = absolute_link_target(source);

    // The operation is tried first and the clash handled when the file system reports one: a
    // test before the operation would cost a call per file and still race with other programs.
    fs::path target = dest;
    bool folder_made = false;
    bool trashed = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (journal) journal->begin(source, target, r.action);
        std::error_code ec;
        bool copied = false;
        if (link && !copy) {
            if (mode == Operation::hardlink) {
                ec = fs_ops::hard_link(source, target);
            } else if (mode == Operation::reflink) {
                if (journal) journal->copying();
                ec = fs_ops::reflink(source, target);
            } else {
                ec = fs_ops::make_symlink(symlink_target, target);
            }
            if (!ec) {
                if (mode == Operation::reflink) {
                    r.written = file_stamp(target);
                    if (journal) journal->placed(false);
                }
                if (mode == Operation::symlink) r.link_target = symlink_target;
                return done(target);
            }
            if (mode != Operation::symlink && fs_ops::is_cannot_link_error(ec) && fs_ops::exists_no_follow(source)) {
                const std::string why = path_text::display_name(source) + ": " + cannot_link_reason(ec);
                if (link_fallback == LinkFallback::copy) {
                    if (journal) journal->abandoned();
                    log().info("Copying instead of {}: {}", operation_words(mode), why);
                    copy = true;
                    r.action = std::string(to_text(Operation::copy));
                    continue;
                }
                return fail("Cannot " + std::string(mode == Operation::hardlink ? "hard-link " : "clone ") + why);
            }
        } else if (!copy) {
            ec =
                link_target.empty() ? fs_ops::rename_noreplace(source, target) : move_link(source, target, link_target);
        }
        if (copy || (!link && ec && ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory &&
                     ec != std::errc::not_a_directory)) {
            // Copy mode, or a move that the file system refused (another file system, a file
            // in use): copy, then delete the source.
            if (journal) journal->copying();
            ec = fs_ops::safe_copy(source, target, false);
            copied = !ec;
        }
        if (!ec && !copied) return done(target);

        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            if (!fs_ops::exists_no_follow(source)) return fail("Source file not found");
            if (folder_made) return fail(ec.message());
            folder_made = true;
            for (fs::path up = target.parent_path(); !up.empty() && !fs_ops::exists_no_follow(up);
                 up = up.parent_path()) {
                made_folders.push_back(up);
                if (up == up.parent_path()) break;
            }
            if (auto mk = fs_ops::create_directories(target.parent_path()))
                return fail("Cannot create directory: " + mk.message());
            if (journal) journal->abandoned();
            continue;
        }
        if (ec == std::errc::file_exists) {
            if (journal) journal->abandoned();
            if (link && !copy && already_linked(mode, source, target)) {
                r.action = "skipped";
                r.success = true;
                r.in_place = true;
                return r;
            }
            if (conflict == ConflictStrategy::skip) {
                r.action = "skipped";
                r.success = true;
                return r;
            } else if (conflict == ConflictStrategy::overwrite) {
                // Replacing a file by itself (a link to it, the same path) would destroy it.
                if (same_file(source, target)) {
                    r.action = "skipped";
                    r.error = "Source and destination are the same file";
                    return r;
                }
                const auto existing = fs_ops::file_id(target);
                const auto own = fs_ops::file_id(source);
                if (guarded && existing && own && *existing != *own) {
                    if (run->filled.count(*existing))
                        return fail("Destination already filled by this run; not replaced");
                    if (run->plan_sources.count(*existing))
                        return fail("Destination is a file that this run moves; not replaced");
                }
                if (trashed) return fail("File exists");
                // The replaced file goes to the trash, so that undo can bring it back.
                auto outcome = trash::move_to_trash(target);
                if (auto* no = std::get_if<trash::NotTrashed>(&outcome))
                    return fail("Cannot replace " + path_text::display_name(target) +
                                " (no usable trash: " + no->reason + "); both files are kept");
                trashed = true;
                r.replaced_to_trash = std::get<trash::Trashed>(outcome);
                replaced_at = target;
                log().info("Moved replaced file to trash: {}", path_text::display(target));
                if (journal) {
                    journal->result(trash_result(target, *r.replaced_to_trash));
                    journal->flush();
                }
            } else if (conflict == ConflictStrategy::suffix) {
                target = _resolve_suffix(target);
                r.destination = target;
            }
            continue;
        }
        if (ec) return fail(op_error_text(ec));

        // A complete copy is at the destination.
        if (guarded) {
            if (auto id = fs_ops::file_id(target)) run->filled.insert(*id);
        }
        r.written = file_stamp(target);
        if (copy) {
            if (journal) journal->placed(false);
            r.success = true;
            return r;
        }
        // Record that on disk before the one step that cannot be taken back.
        if (journal) journal->placed(true);
        if (auto rm = fs_ops::remove_file(source)) {
            // The move cannot be completed: the copy goes again and the source stays the one
            // file. A copy that cannot go stays recorded (with `written`) so that undo removes it.
            r.error = "Could not move " + path_text::display_name(source) + ": the source cannot be removed (" +
                      rm.message() + ")";
            if (file_stamp(target) == r.written && !fs_ops::remove_file(target)) {
                r.written.reset();
            } else {
                *r.error += "; its copy stays at " + path_text::display(target);
            }
            put_back_replaced();
            return r;
        }
        r.written.reset();
        r.success = true;
        return r;
    }
    return fail("File exists");
}

}  // namespace detail

FileOpResult rename_file(const fs::path& source, const fs::path& dest, Operation mode, ConflictStrategy conflict,
                         LinkFallback link_fallback) {
    return detail::rename_file_in_run(source, dest, mode, conflict, nullptr, link_fallback);
}

std::vector<LinkObstacle> find_link_obstacles(const std::vector<PlanEntry>& plan, Operation mode) {
    std::vector<LinkObstacle> found;
    if (mode != Operation::hardlink && mode != Operation::reflink) return found;
    // A reflink is tried once per pair of file systems (source, destination).
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>> tried;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlanEntry& entry = plan[i];
        struct stat st;
        if (::stat(entry.source.c_str(), &st) != 0) continue;  // a missing source fails on its own
        // Where the destination would be created: its folder, or the nearest folder above it.
        fs::path folder = entry.destination.parent_path();
        if (folder.empty()) folder = ".";
        while (!fs_ops::exists_no_follow(folder) && folder.has_relative_path() && folder != folder.parent_path())
            folder = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
        const auto device = fs_ops::device_for_new(folder);
        if (!device) continue;
        const std::uint64_t source_device = static_cast<std::uint64_t>(st.st_dev);
        std::optional<std::string> reason;
        if (mode == Operation::hardlink) {
            if (source_device != *device) reason = "the destination is on another file system";
        } else {
            auto [at, fresh] = tried.try_emplace({source_device, *device});
            if (fresh) {
                const std::optional<bool> can = fs_ops::can_clone_into(entry.source, folder);
                if (can == false)
                    at->second = source_device != *device ? "the destination is on another file system"
                                                          : "the file system cannot clone";
            }
            reason = at->second;
        }
        if (reason) found.push_back({i, *reason});
    }
    return found;
}

fs::path _resolve_suffix(const fs::path& dest) {
    const std::string name = dest.filename().native();
    const std::string_view stem = file_stem(name);
    const std::string_view extension = file_extension(name);
    const fs::path folder = dest.parent_path();
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate(stem);
        candidate += '_';
        candidate += std::to_string(n);
        candidate += extension;
        fs::path path = folder / candidate;
        if (!fs_ops::exists_no_follow(path)) return path;
    }
    throw TooManyConflicts("Too many conflicts for " + path_text::display(dest));
}

}  // namespace kelvora
