#include "kelvora/renaming/plan_executor.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/renaming/source_cleanup.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::string op_error_text(const std::error_code& ec) {
    if (fs_ops::is_permission_error(ec)) return "Access denied: " + ec.message() + ". File may be in use or read-only.";
    return ec.message();
}

std::string json_path(const fs::path& p) { return path_text::path_to_json_text(p); }

fs::path path_from_json(const json& object, const char* key) {
    return fs::path(path_text::from_json_text(jget::string(object, key).value_or("")));
}

// Appends `text` as a JSON string literal exactly as the manifest's JSON writer forms it. The
// common case (printable ASCII, nothing to escape) is copied straight; anything else goes
// through that writer. A run records two lines per file and the manifest one element, so this
// is on the path of every file.
void append_string(std::string& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += json_text::quote(std::string(text), false);
    }
}

void append_path(std::string& out, const fs::path& p) {
    const std::string& native = p.native();
    const bool ascii = std::all_of(native.begin(), native.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    append_string(out, ascii ? std::string_view(native) : std::string_view(json_path(p)));
}

// The members of a result: `open` before each member name, `colon` after it.
void append_result_members(std::string& out, const FileOpResult& r, std::string_view open, std::string_view colon) {
    out += open;
    out += "\"success\"";
    out += colon;
    out += r.success ? "true" : "false";
    out += ',';
    out += open;
    out += "\"source\"";
    out += colon;
    append_path(out, r.source);
    out += ',';
    out += open;
    out += "\"destination\"";
    out += colon;
    append_path(out, r.destination);
    out += ',';
    out += open;
    out += "\"action\"";
    out += colon;
    append_string(out, r.action);
    out += ',';
    out += open;
    out += "\"error\"";
    out += colon;
    if (r.error)
        append_string(out, *r.error);
    else
        out += "null";
}

long long micros_of(double wall_time) { return std::llround(wall_time * 1e6); }

std::string format_time(double wall_time, bool utc, const char* format) {
    const std::time_t secs = static_cast<std::time_t>(micros_of(wall_time) / 1000000);
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string manifest_base(double wall_time) {
    return std::string(detail::MANIFEST_PREFIX) + format_time(wall_time, false, "%Y%m%d_%H%M%S");
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `text` as the manifest `{stem}.json` in `log_dir`: into a temporary file, flushed to
// disk, then renamed into place, so a manifest is either complete or absent.
fs::path write_manifest_file(const fs::path& log_dir, const std::string& stem, const std::string& text) {
    const fs::path target = log_dir / (stem + std::string(detail::MANIFEST_EXTENSION));
    const fs::path tmp = log_dir / (stem + std::string(detail::MANIFEST_EXTENSION) + ".tmp");
    std::error_code ec;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ec = errno_code(errno);
    } else {
        ec = write_all(fd, text);
        if (!ec && ::fsync(fd) != 0) ec = errno_code(errno);
        if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code(errno);
        if (!ec) ec = fs_ops::rename_noreplace(tmp, target);
        if (ec) ::unlink(tmp.c_str());
    }
    if (ec) throw std::system_error(ec, "Cannot write manifest " + path_text::display(target));
    fs_ops::fsync_dir(log_dir);
    log().info("Manifest written: {}", path_text::display(target));
    return target;
}

}  // namespace

namespace detail {

std::string utc_timestamp(double wall_time) {
    std::string out = format_time(wall_time, true, "%Y-%m-%dT%H:%M:%S");
    const long long micros = micros_of(wall_time) % 1000000;
    if (micros != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06lld", micros);
        out += buf;
    }
    return out + "+00:00";
}

std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode, double wall_time) {
    // The layout of json_text::manifest (two-space indentation, ": " after names), written
    // directly so that a run of many files does not build a document tree first.
    std::string out = "{\n  \"version\": 1,\n  \"timestamp\": ";
    out.reserve(256 * (results.size() + 1));
    append_string(out, utc_timestamp(wall_time));
    out += ",\n  \"mode\": ";
    append_string(out, mode);
    out += ",\n  \"results\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        out += i == 0 ? "\n    {" : ",\n    {";
        append_result_members(out, results[i], "\n      ", ": ");
        out += "\n    }";
    }
    out += results.empty() ? "]\n}" : "\n  ]\n}";
    return out;
}

std::string new_manifest_stem(const fs::path& log_dir, double wall_time) {
    const std::string base = manifest_base(wall_time);
    // The highest number already used in this second: the plain name counts as 1.
    long long highest = 0;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.compare(0, base.size(), base) != 0) continue;
        long long n = 1;
        if (name.size() > base.size() + 1 && name[base.size()] == '_' &&
            std::isdigit(static_cast<unsigned char>(name[base.size() + 1]))) {
            n = 0;
            for (std::size_t i = base.size() + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
                n = std::min(n * 10 + (name[i] - '0'), 1'000'000'000LL);
        }
        highest = std::max(highest, n);
    }
    if (highest == 0) return base;
    char buf[32];
    std::snprintf(buf, sizeof buf, "_%04lld", highest + 1);
    return base + buf;
}

// ---- The journal -------------------------------------------------------------------------

RunJournal::RunJournal(const fs::path& log_dir, Operation mode) : log_dir_(log_dir), mode_(to_text(mode)) {
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    const double wall = clock().wall();
    for (int attempt = 0; attempt < 10 && fd_ < 0; ++attempt) {
        stem_ = new_manifest_stem(log_dir, wall);
        path_ = log_dir / (stem_ + std::string(JOURNAL_EXTENSION));
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) throw std::system_error(errno_code(errno), "Cannot create undo journal " + path_text::display(path_));
    pending_ += "{\"journal\":1,\"timestamp\":";
    append_string(pending_, utc_timestamp(wall));
    pending_ += ",\"mode\":";
    append_string(pending_, mode_);
    pending_ += "}\n";
    try {
        write_out();
    } catch (...) {
        ::close(fd_);
        ::unlink(path_.c_str());
        throw;
    }
}

RunJournal::~RunJournal() {
    if (fd_ >= 0) {
        if (!pending_.empty()) write_all(fd_, pending_);
        ::close(fd_);
    }
}

void RunJournal::write_out() {
    if (pending_.empty()) return;
    if (auto ec = write_all(fd_, pending_))
        throw std::system_error(ec, "Cannot write undo journal " + path_text::display(path_));
    pending_.clear();
}

void RunJournal::begin(const fs::path& source, const fs::path& dest, const std::string& action) {
    pending_ += "{\"begin\":{\"source\":";
    append_path(pending_, source);
    pending_ += ",\"destination\":";
    append_path(pending_, dest);
    pending_ += ",\"action\":";
    append_string(pending_, action);
    pending_ += "}}\n";
    write_out();
}

void RunJournal::placed(bool flush_to_disk) {
    pending_ += "{\"placed\":true}\n";
    write_out();
    if (flush_to_disk && ::fdatasync(fd_) != 0)
        throw std::system_error(errno_code(errno), "Cannot flush undo journal " + path_text::display(path_));
}

void RunJournal::copying() {
    pending_ += "{\"copying\":true}\n";
    write_out();
}

void RunJournal::abandoned() { pending_ += "{\"abandoned\":true}\n"; }

void RunJournal::result(const FileOpResult& r) {
    pending_ += "{\"result\":{";
    append_result_members(pending_, r, "", ":");
    pending_ += "}}\n";
}

void RunJournal::flush() { write_out(); }

fs::path RunJournal::finish(const std::vector<FileOpResult>& results) {
    write_out();
    const double wall = clock().wall();
    std::string stem = stem_;
    const std::string base = manifest_base(wall);
    if (stem_.compare(0, base.size(), base) != 0) {
        // The manifest is named after the time it is written. The journal takes that name first,
        // so that a stop between writing the manifest and deleting the journal leaves the two
        // under one name, where the listing of manifests knows the journal as a leftover.
        std::string later = new_manifest_stem(log_dir_, wall);
        fs::path moved = log_dir_ / (later + std::string(JOURNAL_EXTENSION));
        if (!fs_ops::rename_noreplace(path_, moved)) {
            path_ = moved;
            stem_ = stem = later;
        }
    }
    fs::path manifest = write_manifest_file(log_dir_, stem, manifest_text(results, mode_, wall));
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    return manifest;
}

JournalRecord read_journal(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::generic_category().message(errno) + ": " + path_text::display(path));
    JournalRecord record;
    bool header = false;
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!header) {
            if (!jget::integer(j, "journal")) break;
            header = true;
            const std::string mode = jget::string(j, "mode").value_or("rename");
            const std::optional<Operation> operation = parse_operation(mode);
            if (!operation) throw std::runtime_error("Unknown operation \"" + mode + "\" in " + path_text::display(path));
            record.mode = *operation;
            continue;
        }
        JournalOp* open = !record.ops.empty() && !record.ops.back().finished ? &record.ops.back() : nullptr;
        if (const json* begin = jget::object(j, "begin")) {
            JournalOp op;
            op.result.source = path_from_json(*begin, "source");
            op.result.destination = path_from_json(*begin, "destination");
            op.result.action = jget::string(*begin, "action").value_or(std::string(to_text(record.mode)));
            record.ops.push_back(std::move(op));
        } else if (const json* r = jget::object(j, "result")) {
            if (!open) {
                record.ops.emplace_back();
                open = &record.ops.back();
            }
            const json* success = jget::member(*r, "success");
            open->result.success = success && success->is_boolean() && success->get<bool>();
            open->result.source = path_from_json(*r, "source");
            open->result.destination = path_from_json(*r, "destination");
            open->result.action = jget::string(*r, "action").value_or("");
            open->result.error = jget::string(*r, "error");
            open->finished = true;
        } else if (open && jget::member(j, "copying")) {
            open->copying = true;
        } else if (open && jget::member(j, "placed")) {
            open->placed = true;
        } else if (open && jget::member(j, "abandoned")) {
            record.ops.pop_back();
        }
    }
    // Without a header line the run stopped before it recorded anything.
    if (!header) record.mode = Operation::rename;
    return record;
}

// ---- One file operation ------------------------------------------------------------------

FileOpResult rename_file_in_run(const fs::path& source, const fs::path& dest, Operation mode,
                                ConflictStrategy conflict, RunContext* run) {
    const std::string action(to_text(mode));
    FileOpResult r{false, source, dest, action, std::nullopt};
    RunJournal* journal = run ? run->journal : nullptr;
    const bool copy = mode == Operation::copy;
    // Only "overwrite" can replace a file, so only then does the run need to know its own files.
    const bool guarded = run && conflict == ConflictStrategy::overwrite;
    auto fail = [&](std::string error) {
        if (journal) journal->abandoned();
        r.error = std::move(error);
        return r;
    };
    auto done = [&](const fs::path& placed_at) {
        if (guarded) {
            if (auto id = fs_ops::file_id(placed_at)) run->filled.insert(*id);
        }
        r.success = true;
        return r;
    };

    // The operation is tried first and the clash handled when the file system reports one: a
    // test before the operation would cost a call per file and still race with other programs.
    fs::path target = dest;
    bool replace = false;
    bool folder_made = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (journal) journal->begin(source, target, action);
        std::error_code ec;
        bool copied = false;
        if (!copy) ec = replace ? fs_ops::rename_replace(source, target) : fs_ops::rename_noreplace(source, target);
        if (copy || (ec && ec != std::errc::file_exists && ec != std::errc::no_such_file_or_directory &&
                     ec != std::errc::not_a_directory)) {
            // Copy mode, or a move that the file system refused (another file system, a file
            // in use): copy, then delete the source.
            if (journal) journal->copying();
            ec = fs_ops::safe_copy(source, target, replace);
            copied = !ec;
        }
        if (!ec && !copied) return done(target);

        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            if (!fs_ops::exists_no_follow(source)) return fail("Source file not found");
            if (folder_made) return fail(ec.message());
            folder_made = true;
            if (auto mk = fs_ops::create_directories(target.parent_path())) return fail("Cannot create directory: " + mk.message());
            if (journal) journal->abandoned();
            continue;
        }
        if (ec == std::errc::file_exists && !replace) {
            if (journal) journal->abandoned();
            if (conflict == ConflictStrategy::skip) {
                r.action = "skipped";
                r.success = true;
                return r;
            } else if (conflict == ConflictStrategy::overwrite) {
                const auto existing = fs_ops::file_id(target);
                const auto own = fs_ops::file_id(source);
                if (guarded && existing && own && *existing != *own) {
                    if (run->filled.count(*existing)) return fail("Destination already filled by this run; not replaced");
                    if (run->plan_sources.count(*existing))
                        return fail("Destination is a file that this run moves; not replaced");
                }
                replace = true;
            } else {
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
        if (copy) {
            if (journal) journal->placed(false);
            r.success = true;
            return r;
        }
        // Record that on disk before the one step that cannot be taken back.
        if (journal) journal->placed(true);
        if (auto rm = fs_ops::remove_file(source)) {
            r.error = op_error_text(rm);
            return r;
        }
        r.success = true;
        return r;
    }
    return fail("File exists");
}

}  // namespace detail

FileOpResult rename_file(const fs::path& source, const fs::path& dest, Operation mode, ConflictStrategy conflict) {
    return detail::rename_file_in_run(source, dest, mode, conflict, nullptr);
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

fs::path _write_manifest(const fs::path& log_dir, const std::vector<FileOpResult>& results, Operation mode) {
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    const double wall = clock().wall();
    return write_manifest_file(log_dir, detail::new_manifest_stem(log_dir, wall), detail::manifest_text(results, std::string(to_text(mode)), wall));
}

RunStats execute_rename_plan(const std::vector<PlanEntry>& plan, Operation mode, ConflictStrategy conflict,
                             const CancelCheck& cancel_check, const StatusCallback& status_callback,
                             const fs::path& log_dir, const std::vector<fs::path>& cleanup_roots) {
    RunStats stats;
    stats.total = static_cast<int>(plan.size());
    std::vector<FileOpResult> results;
    results.reserve(plan.size());

    // Recording starts before the first file is touched: a run that cannot be recorded does not
    // start.
    std::optional<detail::RunJournal> journal;
    if (!log_dir.empty()) journal.emplace(log_dir, mode);

    detail::RunContext run;
    run.journal = journal ? &*journal : nullptr;
    if (conflict == ConflictStrategy::overwrite) {
        for (const PlanEntry& entry : plan) {
            if (auto id = fs_ops::file_id(entry.source)) run.plan_sources.insert(*id);
            for (const SubtitleMove& sub : entry.subtitles)
                if (auto id = fs_ops::file_id(sub.source)) run.plan_sources.insert(*id);
        }
    }
    auto record = [&](FileOpResult r) {
        if (journal) journal->result(r);
        results.push_back(std::move(r));
        return results.back();
    };

    const std::string count = std::to_string(plan.size());
    try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlanEntry& entry = plan[i];
            if (cancel_check && cancel_check()) {
                report(status_callback, "Operation cancelled");
                throw RenameCancelled();
            }
            report(status_callback, "[" + std::to_string(i + 1) + "/" + count + "] " + path_text::display_name(entry.source) +
                                        " \u2192 " + path_text::display_name(entry.destination));
            const FileOpResult r = record(detail::rename_file_in_run(entry.source, entry.destination, mode, conflict, &run));
            if (r.success && r.action == "skipped") {
                ++stats.skipped;
            } else if (r.success) {
                ++stats.completed;
                for (const SubtitleMove& sub : entry.subtitles) {
                    const FileOpResult s = record(detail::rename_file_in_run(sub.source, sub.destination, mode, conflict, &run));
                    if (s.success) report(status_callback, "  Subtitle: " + path_text::display_name(sub.source));
                }
            } else {
                ++stats.errors;
                report(status_callback, "  ERROR: " + r.error.value_or(""));
            }
        }

        if (mode == Operation::rename && stats.completed > 0) {
            report(status_callback, "Cleaning up source folders...");
            const int deleted = _cleanup_residual_files(plan, status_callback, cleanup_roots);
            stats.residual_files_deleted = deleted;
            report(status_callback, "  Deleted " + std::to_string(deleted) + " residual file(s)");
            const int removed = _cleanup_empty_folders(plan, status_callback, cleanup_roots);
            stats.empty_folders_removed = removed;
            report(status_callback, "  Removed " + std::to_string(removed) + " empty folder(s)");
        }
    } catch (...) {
        // A run that ends early still leaves the manifest of what it did; failing that, the
        // journal stays as its record.
        if (journal) {
            try {
                journal->finish(results);
            } catch (const std::exception& e) {
                log().warn("Manifest not written, the undo journal stays: {}", e.what());
            }
        }
        throw;
    }
    if (journal) journal->finish(results);
    return stats;
}

}  // namespace kelvora
