#include "kelvora/renaming/undo.h"

#include "kelvora/identification/media_scanner.h"
#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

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
    bool delete_copy = false;  // else: move the current file back to its former place
    fs::path current;
    fs::path former;
};

fs::path path_member(const json& object, const char* key) {
    return fs::path(path_text::from_json_text(jget::string(object, key).value_or("")));
}

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::vector<UndoOp> ops_from_manifest(const fs::path& manifest) {
    std::ifstream in(manifest, std::ios::binary);
    if (!in) throw std::runtime_error(std::generic_category().message(errno) + ": " + path_text::display(manifest));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json doc = json::parse(text);  // a parse error carries its own text
    const std::string mode = jget::string(doc, "mode").value_or("rename");
    const std::optional<Operation> operation = parse_operation(mode);
    if (!operation) throw std::runtime_error("Unknown operation \"" + mode + "\" in " + path_text::display(manifest));
    const bool copy = *operation == Operation::copy;
    std::vector<UndoOp> ops;
    if (const json* results = jget::array(doc, "results")) {
        for (const json& r : *results) {
            if (!is_true(jget::member(r, "success")) || jget::string(r, "action") == "skipped") continue;
            ops.push_back({copy, path_member(r, "destination"), path_member(r, "source")});
        }
    }
    return ops;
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
        if (in_a.gcount() != in_b.gcount() ||
            !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
            return false;
    }
    return in_a.eof() && in_b.eof();
}

std::vector<UndoOp> ops_from_journal(const fs::path& journal) {
    const detail::JournalRecord record = detail::read_journal(journal);
    const bool copy = record.mode == Operation::copy;
    std::vector<UndoOp> ops;
    for (const detail::JournalOp& op : record.ops) {
        const FileOpResult& r = op.result;
        if (op.finished) {
            if (r.success && r.action != "skipped") ops.push_back({copy, r.destination, r.source});
            continue;
        }
        // The run stopped during this operation: what is on disk tells how far it got.
        const bool source_there = fs_ops::exists_no_follow(r.source);
        const bool dest_there = fs_ops::exists_no_follow(r.destination);
        if (op.placed) {
            // A complete copy is at the destination; the source either still exists (a copy, or a
            // move that had not deleted it yet) or went with the move.
            ops.push_back({copy || source_there, r.destination, r.source});
        } else if (!copy && !source_there && dest_there) {
            ops.push_back({false, r.destination, r.source});  // the rename happened
        } else if (op.copying && source_there && dest_there && same_content(r.source, r.destination)) {
            // A copy got its name just before the stop, unrecorded: the source holds the same
            // bytes, so removing the copy loses nothing.
            ops.push_back({true, r.destination, r.source});
        }
        // Otherwise nothing changed on disk for this operation (or a file that differs from the
        // source is at the destination: both stay).
    }
    return ops;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

void undo_one(const UndoOp& op, UndoStats& stats, const StatusCallback& status) {
    const std::string current_name = path_text::display_name(op.current);
    auto fail = [&](const std::string& text) {
        ++stats.errors;
        report(status, "  ERROR restoring " + current_name + ": " + text);
    };
    if (!fs_ops::exists_no_follow(op.current)) {
        ++stats.errors;
        report(status, "  Missing: " + path_text::display(op.current));
        return;
    }
    if (op.delete_copy) {
        if (auto ec = fs_ops::remove_file(op.current)) return fail(error_text(ec));
        report(status, "  Deleted copy: " + current_name);
        ++stats.restored;
        return;
    }
    if (auto ec = fs_ops::create_directories(op.former.parent_path())) return fail(error_text(ec));
    std::error_code ec = fs_ops::rename_noreplace(op.current, op.former);
    if (ec == std::errc::file_exists)
        return fail("A file already exists at " + path_text::display(op.former) + "; both files are kept");
    if (ec) {
        // Another file system (or a rename refused): the same copy-then-delete as the run.
        ec = fs_ops::safe_copy(op.current, op.former, false);
        if (ec == std::errc::file_exists)
            return fail("A file already exists at " + path_text::display(op.former) + "; both files are kept");
        if (ec) return fail(error_text(ec));
        if (auto rm = fs_ops::remove_file(op.current)) return fail(error_text(rm));
    }
    report(status, "  Restored: " + path_text::display_name(op.former));
    ++stats.restored;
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
    const std::vector<fs::path> records = get_undo_manifests(log_dir);
    if (records.empty()) return stats;
    const fs::path record = records.front();
    stats.manifest_path = record;
    const std::string name = record.filename().native();
    const bool journal = ends_with(name, detail::JOURNAL_EXTENSION);

    std::vector<UndoOp> ops;
    try {
        ops = journal ? ops_from_journal(record) : ops_from_manifest(record);
    } catch (const std::exception& e) {
        stats.errors = 1;
        stats.error = e.what();
        log().warn("Cannot read undo manifest {}: {}", path_text::display(record), e.what());
        return stats;
    }
    // Last first: each video's subtitles before the video, later files before earlier ones.
    for (auto op = ops.rbegin(); op != ops.rend(); ++op) undo_one(*op, stats, status_callback);

    const std::string_view extension = journal ? detail::JOURNAL_EXTENSION : detail::MANIFEST_EXTENSION;
    const std::string undone = name.substr(0, name.size() - extension.size()) + std::string(detail::UNDONE_MARK) +
                               std::string(extension);
    if (auto ec = fs_ops::rename_noreplace(record, record.parent_path() / undone))
        log().warn("Cannot mark {} as undone: {}", path_text::display(record), ec.message());
    return stats;
}

}  // namespace kelvora
