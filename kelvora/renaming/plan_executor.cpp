#include "kelvora/renaming/plan_executor.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/renaming/source_cleanup.h"
#include "kelvora/support/atomic_file.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/trash.h"
#include "kelvora/support/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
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
    if (r.written) {
        // Nested one level deeper than the element's own members.
        const std::string inner = open.empty() ? std::string() : std::string(open) + "  ";
        const std::pair<const char*, std::string> members[] = {
            {"device", std::to_string(r.written->device)},
            {"inode", std::to_string(r.written->inode)},
            {"size", std::to_string(r.written->size)},
            {"mtime_ns", std::to_string(r.written->mtime_ns)}};
        out += ',';
        out += open;
        out += "\"written\"";
        out += colon;
        out += '{';
        bool first = true;
        for (const auto& [name, value] : members) {
            if (!first) out += ',';
            first = false;
            out += inner;
            out += '"';
            out += name;
            out += '"';
            out += colon;
            out += value;
        }
        out += open;
        out += '}';
    }
    if (r.trashed) {
        const std::string inner = open.empty() ? std::string() : std::string(open) + "  ";
        out += ',';
        out += open;
        out += "\"trashed\"";
        out += colon;
        out += '{';
        out += inner;
        out += "\"size\"";
        out += colon;
        out += std::to_string(r.trashed->size);
        out += ',';
        out += inner;
        out += "\"mtime_ns\"";
        out += colon;
        out += std::to_string(r.trashed->mtime_ns);
        out += open;
        out += '}';
    }
    if (r.link_target) {
        out += ',';
        out += open;
        out += "\"target\"";
        out += colon;
        append_path(out, *r.link_target);
    }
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

// Writes `text` as the manifest `{stem}.json` in `log_dir`: into a temporary file, flushed to
// disk, then renamed into place (never over another manifest), so a manifest is either complete
// or absent.
fs::path write_manifest_file(const fs::path& log_dir, const std::string& stem, const std::string& text) {
    const fs::path target = log_dir / (stem + std::string(detail::MANIFEST_EXTENSION));
    try {
        AtomicFileWriter out(target, AtomicFileWriter::Replace::never);
        out.append(text);
        out.commit();
    } catch (const fs::filesystem_error& e) {
        throw std::system_error(e.code(), "Cannot write manifest " + path_text::display(target));
    }
    log().info("Manifest written: {}", path_text::display(target));
    return target;
}

}  // namespace

FileOpResult trash_result(const fs::path& original, const trash::Trashed& trashed) {
    std::error_code ec;
    fs::path where = fs::absolute(original, ec);
    return {true, ec ? original : where, trashed.location, "trash", std::nullopt, std::nullopt, std::nullopt, trashed.identity};
}

std::optional<FileStamp> file_stamp(const fs::path& p) {
    struct stat st;
    if (::lstat(p.empty() ? "." : p.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace detail {

LogFolderLock::LogFolderLock(const fs::path& log_dir) {
    const fs::path file = log_dir / std::string(LOCK_FILE_NAME);
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_.get() < 0) throw std::system_error(errno_code(errno), "Cannot lock the log folder " + path_text::display(log_dir));
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        fd_.reset();
        if (e == EWOULDBLOCK)
            throw LogFolderBusy("Another Kelvora run or undo is using the log folder " + path_text::display(log_dir) +
                                "; try again when it has finished");
        throw std::system_error(errno_code(e), "Cannot lock the log folder " + path_text::display(log_dir));
    }
}

LogFolderLock::~LogFolderLock() = default;  // closing the descriptor releases the lock

json result_json(const FileOpResult& r) {
    json j = json::object();
    j["success"] = r.success;
    j["source"] = json_path(r.source);
    j["destination"] = json_path(r.destination);
    j["action"] = r.action;
    j["error"] = r.error ? json(*r.error) : json(nullptr);
    if (r.written)
        j["written"] = json{{"device", r.written->device},
                            {"inode", r.written->inode},
                            {"size", r.written->size},
                            {"mtime_ns", r.written->mtime_ns}};
    if (r.trashed) j["trashed"] = json{{"size", r.trashed->size}, {"mtime_ns", r.trashed->mtime_ns}};
    if (r.link_target) j["target"] = json_path(*r.link_target);
    return j;
}

std::optional<FileOpResult> result_from_json(const json& element, std::string* why) {
    auto bad = [&](const char* text) -> std::optional<FileOpResult> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (!element.is_object()) return bad("not an object");
    const json* success = jget::member(element, "success");
    if (!success || !success->is_boolean()) return bad("\"success\" is not true or false");
    const json* source = jget::member(element, "source");
    const json* destination = jget::member(element, "destination");
    if (!source || !source->is_string() || !destination || !destination->is_string())
        return bad("\"source\" or \"destination\" is not a string");
    const json* action = jget::member(element, "action");
    if (!action || !action->is_string()) return bad("\"action\" is not a string");
    auto found = element.find("error");
    if (found != element.end() && !found->is_null() && !found->is_string()) return bad("\"error\" is not a string or null");
    FileOpResult r;
    r.success = success->get<bool>();
    r.source = fs::path(path_text::from_json_text(source->get<std::string>()));
    r.destination = fs::path(path_text::from_json_text(destination->get<std::string>()));
    r.action = action->get<std::string>();
    if (found != element.end() && found->is_string()) r.error = found->get<std::string>();
    if (auto w = element.find("written"); w != element.end()) {
        auto field = [&](const char* key) -> std::optional<long long> {
            const json* v = w->is_object() ? jget::member(*w, key) : nullptr;
            if (!v || !v->is_number_integer()) return std::nullopt;
            return v->get<long long>();
        };
        auto device = field("device"), inode = field("inode"), size = field("size"), mtime = field("mtime_ns");
        if (!device || !inode || !size || !mtime) return bad("\"written\" is not a file stamp");
        r.written = FileStamp{static_cast<std::uint64_t>(*device), static_cast<std::uint64_t>(*inode),
                              static_cast<std::uint64_t>(*size), static_cast<std::int64_t>(*mtime)};
    }
    if (auto t = element.find("trashed"); t != element.end()) {
        auto field = [&](const char* key) -> std::optional<long long> {
            const json* v = t->is_object() ? jget::member(*t, key) : nullptr;
            if (!v || !v->is_number_integer()) return std::nullopt;
            return v->get<long long>();
        };
        auto size = field("size"), mtime = field("mtime_ns");
        if (!size || !mtime) return bad("\"trashed\" is not a size and modification time");
        r.trashed = trash::Identity{static_cast<std::uint64_t>(*size), static_cast<std::int64_t>(*mtime)};
    }
    if (auto t = element.find("target"); t != element.end()) {
        if (!t->is_string()) return bad("\"target\" is not a string");
        r.link_target = fs::path(path_text::from_json_text(t->get<std::string>()));
    }
    return r;
}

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
    return manifest_text(results, mode, utc_timestamp(wall_time));
}

std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode, std::string_view timestamp) {
    // The layout of json_text::manifest (two-space indentation, ": " after names), written
    // directly so that a run of many files does not build a document tree first.
    std::string out = "{\n  \"version\": 1,\n  \"timestamp\": ";
    out.reserve(256 * (results.size() + 1));
    append_string(out, timestamp);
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

RunJournal::RunJournal(const fs::path& log_dir, Operation mode) : log_dir_(log_dir), mode_(to_text(mode)), mode_op_(mode) {
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    lock_.emplace(log_dir);  // one run at a time per log folder
    const double wall = clock().wall();
    for (int attempt = 0; attempt < 10 && fd_.get() < 0; ++attempt) {
        stem_ = new_manifest_stem(log_dir, wall);
        path_ = log_dir / (stem_ + std::string(JOURNAL_EXTENSION));
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
        if (fd_.get() < 0 && errno != EEXIST) break;
    }
    if (fd_.get() < 0) throw std::system_error(errno_code(errno), "Cannot create undo journal " + path_text::display(path_));
    pending_ += "{\"journal\":1,\"timestamp\":";
    append_string(pending_, utc_timestamp(wall));
    pending_ += ",\"mode\":";
    append_string(pending_, mode_);
    pending_ += "}\n";
    try {
        write_out();
    } catch (...) {
        fd_.reset();
        ::unlink(path_.c_str());
        throw;
    }
}

RunJournal::~RunJournal() {
    if (fd_.get() >= 0 && !pending_.empty()) write_all(fd_.get(), pending_);
}

void RunJournal::write_out() {
    if (pending_.empty()) return;
    if (auto ec = write_all(fd_.get(), pending_))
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
    // A link loses nothing if the process dies before its line is out, so link lines go out in
    // blocks (also before any copy, on every flush and at the end); a move's or copy's line goes
    // out before the change it announces.
    if (!is_link_operation(mode_op_) || pending_.size() >= LINK_BLOCK || action == to_text(Operation::copy)) write_out();
}

void RunJournal::placed(bool flush_to_disk) {
    pending_ += "{\"placed\":true}\n";
    write_out();
    if (flush_to_disk && ::fdatasync(fd_.get()) != 0)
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
    fd_.reset();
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
            if (auto parsed = result_from_json(*r, nullptr)) {
                open->result = std::move(*parsed);
            } else {
                const json* success = jget::member(*r, "success");
                open->result.success = success && success->is_boolean() && success->get<bool>();
                open->result.source = path_from_json(*r, "source");
                open->result.destination = path_from_json(*r, "destination");
                open->result.action = jget::string(*r, "action").value_or("");
                open->result.error = jget::string(*r, "error");
            }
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

namespace {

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
    if (mode == Operation::hardlink) return S_ISREG(dst.st_mode) && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    if (mode == Operation::symlink)
        return S_ISLNK(dst.st_mode) && ::stat(dest.c_str(), &dst) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
    return false;
}

}  // namespace

FileOpResult rename_file_in_run(const fs::path& source, const fs::path& dest, Operation mode,
                                ConflictStrategy conflict, RunContext* run, LinkFallback link_fallback) {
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
            log().warn("Replaced file left in the trash: {}: {}", path_text::display(r.replaced_to_trash->location), ec.message());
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
            ec = link_target.empty() ? fs_ops::rename_noreplace(source, target) : move_link(source, target, link_target);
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
            for (fs::path up = target.parent_path(); !up.empty() && !fs_ops::exists_no_follow(up); up = up.parent_path()) {
                made_folders.push_back(up);
                if (up == up.parent_path()) break;
            }
            if (auto mk = fs_ops::create_directories(target.parent_path())) return fail("Cannot create directory: " + mk.message());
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
                    if (run->filled.count(*existing)) return fail("Destination already filled by this run; not replaced");
                    if (run->plan_sources.count(*existing))
                        return fail("Destination is a file that this run moves; not replaced");
                }
                if (trashed) return fail("File exists");
                // The replaced file goes to the trash, so that undo can bring it back.
                auto outcome = trash::move_to_trash(target);
                if (auto* no = std::get_if<trash::NotTrashed>(&outcome))
                    return fail("Cannot replace " + path_text::display_name(target) + " (no usable trash: " + no->reason +
                                "); both files are kept");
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

namespace {

// A subtitle's destination once its video went to `final_video` instead of `planned_video` (a
// numbered name): the video's final stem, then the subtitle's own tail (".en.srt").
fs::path follow_video(const fs::path& subtitle, const fs::path& planned_video, const fs::path& final_video) {
    const std::string planned_name = planned_video.filename().native();
    const std::string final_name = final_video.filename().native();
    if (planned_name == final_name) return subtitle;
    const std::string_view planned_stem = file_stem(planned_name);
    const std::string name = subtitle.filename().native();
    if (name.compare(0, planned_stem.size(), planned_stem) != 0) return subtitle;
    return subtitle.parent_path() / (std::string(file_stem(final_name)) + name.substr(planned_stem.size()));
}

}  // namespace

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

fs::path _write_manifest(const fs::path& log_dir, const std::vector<FileOpResult>& results, Operation mode) {
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    const double wall = clock().wall();
    return write_manifest_file(log_dir, detail::new_manifest_stem(log_dir, wall), detail::manifest_text(results, std::string(to_text(mode)), wall));
}

void append_to_manifest(const fs::path& manifest, const std::vector<FileOpResult>& results) {
    if (results.empty()) return;
    const fs::path log_dir = manifest.has_parent_path() ? manifest.parent_path() : fs::path(".");
    detail::LogFolderLock lock(log_dir);
    auto unreadable = [&](const std::string& why) {
        return std::system_error(std::make_error_code(std::errc::invalid_argument),
                                 "Cannot add to manifest " + path_text::display(manifest) + ": " + why);
    };
    std::ifstream in(manifest, std::ios::binary);
    if (!in) throw std::system_error(errno_code(errno), "Cannot read manifest " + path_text::display(manifest));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw unreadable("not a JSON object");
    const json* elements = jget::array(doc, "results");
    if (!elements) throw unreadable("no \"results\" array");
    // Every element is read back and written again by the one manifest writer.
    std::vector<FileOpResult> all;
    all.reserve(elements->size() + results.size());
    for (const json& element : *elements) {
        std::string why;
        auto r = detail::result_from_json(element, &why);
        if (!r) throw unreadable(why);
        all.push_back(std::move(*r));
    }
    all.insert(all.end(), results.begin(), results.end());
    const std::string text_out = detail::manifest_text(all, jget::string(doc, "mode").value_or("rename"),
                                                       jget::string(doc, "timestamp").value_or(""));
    try {
        write_file_atomically(manifest, text_out);
    } catch (const fs::filesystem_error& e) {
        throw std::system_error(e.code(), "Cannot write manifest " + path_text::display(manifest));
    }
}

RunStats execute_rename_plan(const std::vector<PlanEntry>& plan, Operation mode, ConflictStrategy conflict,
                             const CancelCheck& cancel_check, const StatusCallback& status_callback,
                             const fs::path& log_dir, const std::vector<fs::path>& cleanup_roots,
                             LinkFallback link_fallback) {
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
    // The record holds absolute paths without "." or ".." parts, so that an undo started anywhere
    // finds the files (and accepts the record). ".." is resolved through the real folders, as the
    // file system would; the file's own name is kept, also when it is a link.
    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    auto absolute = [&](const fs::path& p) {
        if (cwd_ec && !p.is_absolute()) return p;
        fs::path a = p.is_absolute() ? p : cwd / p;
        // The usual case, an absolute path without "." or ".." parts, as it is.
        const std::string& text = a.native();
        if (text.find("/.") == std::string::npos && text.find("//") == std::string::npos) return a;
        std::error_code ec;
        if (std::none_of(a.begin(), a.end(), [](const fs::path& part) { return part == ".."; })) return a.lexically_normal();
        fs::path folder = fs::weakly_canonical(a.parent_path(), ec);
        return ec ? a : folder / a.filename();
    };
    auto operate = [&](const fs::path& source, const fs::path& dest) {
        FileOpResult r = detail::rename_file_in_run(absolute(source), absolute(dest), mode, conflict, &run, link_fallback);
        // A file replaced under "overwrite" went to the trash first: its own element, before this
        // one (the journal has it already).
        if (r.replaced_to_trash) results.push_back(trash_result(r.destination, *r.replaced_to_trash));
        if (journal) journal->result(r);
        results.push_back(r);
        return r;
    };

    // What the clean-up looks at: the entries whose video this run moved.
    std::vector<PlanEntry> moved;
    const bool link_run = is_link_operation(mode);
    // The subtitles of an entry whose video went to `video`, with the same operation; those done
    // are added to `done` when given.
    auto subtitles_of = [&](const PlanEntry& entry, const fs::path& video, PlanEntry* done) {
        for (const SubtitleMove& sub : entry.subtitles) {
            const FileOpResult s = operate(sub.source, follow_video(sub.destination, entry.destination, video));
            if (s.success) {
                report(status_callback, "  Subtitle: " + path_text::display_name(sub.source));
                if (done) done->subtitles.push_back(sub);
            } else if (s.action != "skipped") {
                ++stats.errors;
                report(status_callback, "  ERROR: Subtitle " + path_text::display_name(sub.source) + ": " + s.error.value_or(""));
            }
        }
    };
    const std::string count = std::to_string(plan.size());
    try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            const PlanEntry& entry = plan[i];
            if (cancel_check && cancel_check()) {
                report(status_callback, "Operation cancelled");
                throw RenameCancelled();
            }
            const FileOpResult r = operate(entry.source, entry.destination);
            // Named after the operation: "suffix" may have numbered the destination.
            if (status_callback) {
                std::string line = "[" + std::to_string(i + 1) + "/" + count + "] " +
                                   path_text::display_name(entry.source) + " \u2192 " +
                                   path_text::display_name(r.destination);
                // A link run says what each file became (a fallback copy says "copy").
                if (link_run) line += " (" + std::string(operation_words(r.action == "copy" ? Operation::copy : mode)) + ")";
                report(status_callback, line);
            }
            if (r.in_place) {
                // Nothing to do for the video; its subtitles may still need their links.
                ++stats.skipped;
                report(status_callback, "  Already in place: " + path_text::display_name(r.destination));
                subtitles_of(entry, r.destination, nullptr);
            } else if (r.action == "skipped") {
                ++stats.skipped;
                if (r.error) report(status_callback, "  Skipped: " + *r.error);
            } else if (r.success) {
                ++stats.completed;
                stats.completed_entries.push_back(i);
                stats.completed_destinations.push_back(r.destination);
                if (mode == Operation::rename) {
                    PlanEntry done;
                    done.source = entry.source;
                    done.destination = r.destination;
                    subtitles_of(entry, r.destination, &done);
                    moved.push_back(std::move(done));
                } else {
                    subtitles_of(entry, r.destination, nullptr);
                }
            } else {
                ++stats.errors;
                report(status_callback, "  ERROR: " + r.error.value_or(""));
            }
        }

        if (mode == Operation::rename && stats.completed > 0) {
            report(status_callback, "Cleaning up source folders...");
            const int deleted = _cleanup_residual_files(moved, status_callback, cleanup_roots, [&](const FileOpResult& t) {
                if (journal) {
                    journal->result(t);
                    journal->flush();
                }
                results.push_back(t);
            });
            stats.residual_files_deleted = deleted;
            report(status_callback, "  Moved " + std::to_string(deleted) + " residual file(s) to trash");
            const int removed = _cleanup_empty_folders(moved, status_callback, cleanup_roots);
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
    if (journal) stats.manifest_path = journal->finish(results);
    return stats;
}

}  // namespace kelvora
