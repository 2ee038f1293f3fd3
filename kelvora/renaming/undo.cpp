#include "kelvora/renaming/undo.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/identification/media_scanner.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/renaming/run_record.h"
#include "kelvora/support/atomic_file.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/trash.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct UndoOp {
    enum class Kind {
        MoveBack,
        DeleteCopy,
        RestoreTrash,
        RemoveSidecar,
        RemoveHardLink,
        RemoveSymlink,
        Invalid
    } kind = Kind::Invalid;
    fs::path current;                        // where the file is now
    fs::path former;                         // where it was (for a copy: its source)
    std::optional<FileStamp> stamp;          // a copy: what it was when the run wrote it
    std::optional<trash::Identity> trashed;  // a trashed file: what it was when it went there
    std::optional<fs::path> link_target;     // a symbolic link: where the run pointed it
    std::string invalid;                     // why the record element is refused
    json element;                            // the element, kept in the record while not undone
};

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// Undo acts only on absolute paths without ".." parts: a record cannot steer it elsewhere.
bool is_plain_absolute(const fs::path& p) {
    if (!p.is_absolute()) return false;
    return std::none_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

class WrongShape : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What undoing one result means; nothing when it needs no undo. A result of a link run is
// undone by what it made (its action), never by moving anything back.
std::optional<UndoOp> op_for(const FileOpResult& r, Operation run_mode, json element) {
    const bool copy_run = run_mode == Operation::copy;
    UndoOp op;
    op.element = std::move(element);
    if (r.success && (r.action == "hardlink" || r.action == "symlink")) {
        op.kind = r.action == "hardlink" ? UndoOp::Kind::RemoveHardLink : UndoOp::Kind::RemoveSymlink;
        if (r.action == "symlink" && !r.link_target) {
            op.kind = UndoOp::Kind::Invalid;
            op.invalid = "a symbolic link without its target in the record: " + path_text::display(r.destination);
        }
    } else if (r.success && r.action == "reflink") {
        op.kind = UndoOp::Kind::DeleteCopy;
    } else if (is_link_operation(run_mode) && r.success && r.action != "skipped" && r.action != "copy" &&
               r.action != "trash" && r.action != "sidecar") {
        op.kind = UndoOp::Kind::Invalid;
        op.invalid = "unknown action \"" + r.action + "\" in the record: " + path_text::display(r.destination);
    } else if (r.action == "trash") {
        if (!r.success) return std::nullopt;
        op.kind = UndoOp::Kind::RestoreTrash;
    } else if (r.action == "sidecar") {
        if (!r.success || !r.written) return std::nullopt;
        op.kind = UndoOp::Kind::RemoveSidecar;
    } else if (r.success && r.action != "skipped") {
        op.kind = copy_run || r.action == "copy" ? UndoOp::Kind::DeleteCopy : UndoOp::Kind::MoveBack;
    } else if (!r.success && r.written && r.action != "skipped") {
        op.kind = UndoOp::Kind::DeleteCopy;  // a move that left its copy when the source would not go
    } else {
        return std::nullopt;
    }
    op.current = r.destination;
    op.former = r.source;
    op.stamp = r.written;
    op.trashed = r.trashed;
    op.link_target = r.link_target;
    if (op.kind != UndoOp::Kind::Invalid && (!is_plain_absolute(op.current) || !is_plain_absolute(op.former))) {
        op.kind = UndoOp::Kind::Invalid;
        op.invalid = "relative or \"..\" path in the record: " + path_text::display(op.former) + " \u2192 " +
                     path_text::display(op.current);
    }
    return op;
}

struct Record {
    json doc;  // the manifest (for a journal: one made from it)
    std::vector<UndoOp> ops;
};

Record read_manifest(const fs::path& manifest) {
    std::ifstream in(manifest, std::ios::binary);
    if (!in) throw std::runtime_error(std::generic_category().message(errno) + ": " + path_text::display(manifest));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Record record;
    record.doc = json::parse(text);  // a parse error carries its own text
    const json& doc = record.doc;
    if (!doc.is_object()) throw WrongShape("The manifest is not a JSON object");
    const json* mode = jget::member(doc, "mode");
    if (mode && !mode->is_string()) throw WrongShape("The manifest's \"mode\" is not a string");
    auto results = doc.find("results");
    if (results != doc.end() && !results->is_array()) throw WrongShape("The manifest's \"results\" is not an array");
    const std::string mode_text = jget::string(doc, "mode").value_or("rename");
    const std::optional<Operation> operation = parse_operation(mode_text);
    if (!operation) throw WrongShape("Unknown operation \"" + mode_text + "\" in the manifest");
    if (results == doc.end()) return record;
    std::size_t index = 0;
    for (const json& element : *results) {
        ++index;
        std::string why;
        if (auto r = detail::result_from_json(element, &why)) {
            if (auto op = op_for(*r, *operation, element)) record.ops.push_back(std::move(*op));
        } else if (element.is_object() && !is_true(jget::member(element, "success")) &&
                   element.find("written") == element.end() && jget::member(element, "success") &&
                   jget::member(element, "success")->is_boolean()) {
            continue;  // a failed operation: nothing to undo, however its other members look
        } else {
            UndoOp op;
            op.invalid = "entry " + std::to_string(index) + " of the manifest: " + why;
            op.element = element;
            record.ops.push_back(std::move(op));
        }
    }
    return record;
}

// The two files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    if (fs::file_size(a, ec_a) != fs::file_size(b, ec_b) || ec_a || ec_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::vector<char> buf_a(1 << 20), buf_b(1 << 20);
    while (in_a && in_b) {
        in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
        in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
        if (in_a.gcount() != in_b.gcount() || !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
            return false;
    }
    return in_a.eof() && in_b.eof();
}

Record read_journal_record(const fs::path& journal) {
    const detail::JournalRecord journal_record = detail::read_journal(journal);
    const bool copy = journal_record.mode == Operation::copy;
    const bool link_run = is_link_operation(journal_record.mode);
    Record record;
    record.doc = json{{"version", 1},
                      {"timestamp", detail::utc_timestamp(clock().wall())},
                      {"mode", std::string(to_text(journal_record.mode))},
                      {"results", json::array()}};
    auto add = [&](const FileOpResult& r) {
        if (auto op = op_for(r, journal_record.mode, detail::result_json(r))) record.ops.push_back(std::move(*op));
    };
    for (const detail::JournalOp& op : journal_record.ops) {
        FileOpResult r = op.result;
        if (op.finished) {
            add(r);
            continue;
        }
        // The run stopped during this operation: what is on disk tells how far it got.
        const bool source_there = fs_ops::exists_no_follow(r.source);
        const bool dest_there = fs_ops::exists_no_follow(r.destination);
        r.success = true;
        if (link_run && (r.action == "hardlink" || r.action == "symlink")) {
            // The link counts as made when it is there and is the link this run would have made.
            if (r.action == "hardlink") {
                struct stat src, dst;
                if (::stat(r.source.c_str(), &src) == 0 && ::lstat(r.destination.c_str(), &dst) == 0 &&
                    S_ISREG(dst.st_mode) && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
                    add(r);
                }
            } else {
                std::error_code ec;
                const fs::path target = fs::read_symlink(r.destination, ec);
                if (!ec && target == r.source) {
                    r.link_target = target;
                    add(r);
                }
            }
            continue;
        }
        if (link_run && !op.placed && !op.copying) continue;  // nothing was written
        if (op.placed) {
            // A complete copy is at the destination; the source either still exists (a copy, or a
            // move that had not deleted it yet) or went with the move.
            r.action = copy || link_run || source_there ? "copy" : std::string(to_text(journal_record.mode));
            add(r);
        } else if (!copy && !source_there && dest_there) {
            add(r);  // the rename happened
        } else if (op.copying && source_there && dest_there && same_content(r.source, r.destination)) {
            // A copy got its name just before the stop, unrecorded: the source holds the same
            // bytes, so removing the copy loses nothing.
            r.action = "copy";
            add(r);
        }
        // Otherwise nothing changed on disk for this operation (or a file that differs from the
        // source is at the destination: both stay).
    }
    return record;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

enum class Outcome {
    done,  // undone now or before: the record no longer needs it
    gone,  // its file is gone: reported once, the record no longer needs it
    kept,  // it stays to be undone once the obstacle is cleared
};

// An NFO file or picture that the run wrote goes while it is still that file. One that is gone or
// was changed since (the user's now) needs nothing more: a changed one stays, reported.
Outcome undo_sidecar(const UndoOp& op, UndoStats& stats, const StatusCallback& status) {
    const std::string name = path_text::display_name(op.current);
    const std::optional<FileStamp> now = file_stamp(op.current);
    if (!now) return Outcome::done;
    if (now != op.stamp) {
        report(status, "  Kept " + name + ": changed since this run wrote it");
        return Outcome::done;
    }
    if (auto ec = fs_ops::remove_file(op.current)) {
        ++stats.errors;
        report(status, "  ERROR removing " + name + ": " + ec.message());
        return Outcome::kept;
    }
    report(status, "  Removed: " + name);
    ++stats.restored;
    return Outcome::done;
}

// The operation was undone before (an undo that was stopped partway): the file is back at its
// source, or the copy is gone while its source is there.
bool undone_before(const UndoOp& op) {
    if (!fs_ops::exists_no_follow(op.former)) return false;
    if (op.kind == UndoOp::Kind::RestoreTrash && op.trashed) return trash::identity_of(op.former) == op.trashed;
    return true;
}

Outcome undo_one(const UndoOp& op, UndoStats& stats, const StatusCallback& status) {
    if (op.kind == UndoOp::Kind::RemoveSidecar) return undo_sidecar(op, stats, status);
    const std::string current_name = path_text::display_name(op.current);
    auto fail = [&](const std::string& text) {
        ++stats.errors;
        report(status, "  ERROR restoring " + current_name + ": " + text);
        return Outcome::kept;
    };
    if (op.kind == UndoOp::Kind::Invalid) {
        ++stats.errors;
        report(status, "  ERROR: " + op.invalid);
        return Outcome::kept;
    }
    // In the trash, only the file this run put there counts: after the trash was emptied, another
    // file can have its name.
    const bool there = fs_ops::exists_no_follow(op.current) && (op.kind != UndoOp::Kind::RestoreTrash || !op.trashed ||
                                                                trash::identity_of(op.current) == op.trashed);
    if (!there) {
        if (undone_before(op)) {
            const bool made_here = op.kind == UndoOp::Kind::DeleteCopy || op.kind == UndoOp::Kind::RemoveHardLink ||
                                   op.kind == UndoOp::Kind::RemoveSymlink;
            report(status, "  Already undone: " + (made_here ? current_name : path_text::display_name(op.former)));
            return Outcome::done;
        }
        ++stats.errors;
        report(status, "  Missing: " + path_text::display(op.current));
        return Outcome::gone;
    }
    const std::string exists_text =
        "A file already exists at " + path_text::display(op.former) + "; both files are kept";
    // A link that is no longer what the run made stays where it is: the user's now.
    auto keep = [&](const std::string& why) {
        report(status, "  Kept " + current_name + ": " + why);
        return Outcome::done;
    };
    switch (op.kind) {
        case UndoOp::Kind::RemoveHardLink: {
            struct stat src, dst;
            if (::stat(op.former.c_str(), &src) != 0)
                return keep("its source " + path_text::display(op.former) +
                            " no longer exists, so this is its only copy");
            if (::lstat(op.current.c_str(), &dst) != 0) return fail(std::generic_category().message(errno));
            const fs_ops::FileId now{static_cast<std::uint64_t>(dst.st_dev), static_cast<std::uint64_t>(dst.st_ino)};
            const fs_ops::FileId source{static_cast<std::uint64_t>(src.st_dev), static_cast<std::uint64_t>(src.st_ino)};
            if (!S_ISREG(dst.st_mode) || now != source)
                return keep("no longer a hard link of " + path_text::display(op.former));
            if (auto ec = fs_ops::remove_file(op.current)) return fail(ec.message());
            report(status, "  Removed link: " + current_name);
            break;
        }
        case UndoOp::Kind::RemoveSymlink: {
            std::error_code ec;
            const fs::path target = fs::read_symlink(op.current, ec);
            if (ec || target != *op.link_target)
                return keep("no longer a symbolic link to " + path_text::display(*op.link_target));
            if (auto rm = fs_ops::remove_file(op.current)) return fail(rm.message());
            report(status, "  Removed link: " + current_name);
            break;
        }
        case UndoOp::Kind::DeleteCopy: {
            // Only the file this run wrote goes, and only while its source is still there.
            if (!fs_ops::exists_no_follow(op.former))
                return fail("its source " + path_text::display(op.former) + " no longer exists; the copy is kept");
            if (same_file(op.current, op.former)) return fail("Source and destination are the same file; kept");
            const bool unchanged = op.stamp ? file_stamp(op.current) == op.stamp : same_content(op.current, op.former);
            if (!unchanged) return fail("not the copy this run made (it was changed or replaced); kept");
            if (auto ec = fs_ops::remove_file(op.current)) return fail(ec.message());
            report(status, "  Deleted copy: " + current_name);
            break;
        }
        case UndoOp::Kind::RestoreTrash: {
            std::error_code ec = trash::restore(op.current, op.former, op.trashed);
            if (ec == std::errc::file_exists) return fail(exists_text);
            if (ec) return fail(ec.message());
            report(status, "  Restored from trash: " + path_text::display_name(op.former));
            break;
        }
        default: {
            if (auto ec = fs_ops::create_directories(op.former.parent_path())) return fail(ec.message());
            std::error_code ec = fs_ops::rename_noreplace(op.current, op.former);
            if (ec == std::errc::file_exists && !same_file(op.current, op.former) &&
                same_content(op.current, op.former)) {
                // An undo stopped between copying the file back to another file system and deleting
                // it here: the file is back, only this copy of it is left.
                ec = fs_ops::remove_file(op.current);
                if (ec) return fail(ec.message());
            } else if (ec == std::errc::file_exists) {
                return fail(exists_text);
            } else if (ec) {
                // Another file system (or a rename refused): the same copy-then-delete as the run.
                ec = fs_ops::safe_copy(op.current, op.former, false);
                if (ec == std::errc::file_exists) return fail(exists_text);
                if (ec) return fail(ec.message());
                if (auto rm = fs_ops::remove_file(op.current)) return fail(rm.message());
            }
            report(status, "  Restored: " + path_text::display_name(op.former));
            if (is_video_name(op.former.filename().native())) stats.restored_files.push_back(op.former);
            break;
        }
    }
    ++stats.restored;
    return Outcome::done;
}

}  // namespace

std::vector<fs::path> get_undo_manifests(const fs::path& log_dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    if (log_dir.empty() || !fs::is_directory(log_dir, ec)) return found;
    const std::string prefix(detail::MANIFEST_PREFIX);
    std::set<std::string> manifest_stems;
    std::vector<std::pair<std::string, fs::path>> journals;
    fs::directory_iterator it(log_dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        std::error_code type_ec;
        if (name.compare(0, prefix.size(), prefix) != 0 || !it->is_regular_file(type_ec)) continue;
        if (ends_with(name, detail::MANIFEST_EXTENSION)) {
            const std::string stem = name.substr(0, name.size() - detail::MANIFEST_EXTENSION.size());
            manifest_stems.insert(stem);
            if (stem.find(detail::UNDONE_MARK) == std::string::npos) found.push_back(log_dir / name);
        } else if (ends_with(name, detail::JOURNAL_EXTENSION)) {
            const std::string stem = name.substr(0, name.size() - detail::JOURNAL_EXTENSION.size());
            if (stem.find(detail::UNDONE_MARK) == std::string::npos) journals.emplace_back(stem, log_dir / name);
        }
    }
    // A journal beside a manifest of the same name was about to be deleted when its run stopped:
    // the manifest holds the same operations.
    for (auto& [stem, path] : journals)
        if (!manifest_stems.count(stem) && !manifest_stems.count(stem + std::string(detail::UNDONE_MARK)))
            found.push_back(std::move(path));
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return path_order_less(b, a); });
    return found;
}

UndoStats undo_last_operation(const fs::path& log_dir, const StatusCallback& status_callback) {
    UndoStats stats;
    if (get_undo_manifests(log_dir).empty()) return stats;
    // Never beside a run (or another undo) on the same records.
    std::optional<detail::LogFolderLock> lock;
    try {
        lock.emplace(log_dir);
    } catch (const std::exception& e) {
        stats.errors = 1;
        stats.error = e.what();
        log().warn("{}", e.what());
        return stats;
    }
    const std::vector<fs::path> records = get_undo_manifests(log_dir);
    if (records.empty()) return stats;
    const fs::path path = records.front();
    stats.manifest_path = path;
    const std::string name = path.filename().native();
    const bool journal = ends_with(name, detail::JOURNAL_EXTENSION);

    Record record;
    try {
        record = journal ? read_journal_record(path) : read_manifest(path);
    } catch (const std::exception& e) {
        stats.errors = 1;
        stats.error = e.what();
        log().warn("Cannot read undo manifest {}: {}", path_text::display(path), e.what());
        return stats;
    }
    // Last first: each video's subtitles before the video, later files before earlier ones, a
    // file replaced under "overwrite" after the file that replaced it.
    std::vector<json> left;
    for (auto op = record.ops.rbegin(); op != record.ops.rend(); ++op)
        if (undo_one(*op, stats, status_callback) == Outcome::kept) left.push_back(op->element);
    std::reverse(stats.restored_files.begin(), stats.restored_files.end());  // the run's order

    const std::string_view extension = journal ? detail::JOURNAL_EXTENSION : detail::MANIFEST_EXTENSION;
    const std::string stem = name.substr(0, name.size() - extension.size());
    if (left.empty()) {
        const std::string undone = stem + std::string(detail::UNDONE_MARK) + std::string(extension);
        if (auto ec = fs_ops::rename_noreplace(path, path.parent_path() / undone))
            log().warn("Cannot mark {} as undone: {}", path_text::display(path), ec.message());
        return stats;
    }
    // What could not be undone stays first in line, alone, for the next undo once the obstacle
    // is cleared.
    std::reverse(left.begin(), left.end());
    record.doc["results"] = json(std::move(left));
    const fs::path kept = path.parent_path() / (stem + std::string(detail::MANIFEST_EXTENSION));
    try {
        write_file_atomically(kept, json_text::manifest(record.doc));
        if (journal) fs_ops::remove_file(path);
        log().info("Undo incomplete: what is left stays in {}", path_text::display(kept));
    } catch (const std::exception& e) {
        log().warn("Cannot keep what is left to undo in {}: {}", path_text::display(kept), e.what());
    }
    return stats;
}

}  // namespace kelvora
