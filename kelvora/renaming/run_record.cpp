// The record of a run: the journal written while the run goes and the manifest that replaces it
// at the end, each with one writer; reading both back for undo.
#include "kelvora/renaming/run_record.h"

#include "kelvora/support/atomic_file.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <system_error>
#include <utility>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// Wraps a saved errno as a system_category code, the form every std::system_error thrown in this
// file carries.
std::error_code errno_code(int e) { return {e, std::system_category()}; }

std::string json_path(const fs::path& p) { return path_text::path_to_json_text(p); }

// A missing or non-string member gives an empty path rather than failing; read_journal relies on
// this for damaged lines.
fs::path path_from_json(const json& object, const char* key) {
    return fs::path(path_text::from_json_text(jget::string(object, key).value_or("")));
}

// Appends `text` as a JSON string literal, escaped as json_text::quote escapes it. The common
// case (printable ASCII, nothing to escape) is copied straight; anything else goes through
// json_text::quote. A run records two lines per file and the manifest one element, so this
// is on the path of every file.
void append_string(std::string& out, std::string_view text) {
    // Only bytes 0x20 to 0x7E other than the quote and the backslash count as plain:
    // "Show.S01E01.mkv" is copied between quotes as it is, while a name holding a tab, a quote or
    // any byte of 0x80 or more goes through json_text::quote.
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
    // A path of pure ASCII is written from its native bytes; any byte of 0x80 or more sends the
    // whole path through path_text's JSON form, the one result_json uses and from_json_text reads
    // back.
    const bool ascii =
        std::all_of(native.begin(), native.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    append_string(out, ascii ? std::string_view(native) : std::string_view(json_path(p)));
}

// Writes the members of one JSON object: ',' between them, then before each name `indent`, after
// it `colon`.
class MemberWriter {
public:
    // Keeps a reference to `out` and views of `indent` and `colon`, so the string and both texts
    // must outlive the writer.
    MemberWriter(std::string& out, std::string_view indent, std::string_view colon)
        : out_(out), indent_(indent), colon_(colon) {}

    // Starts the member `name`; the caller appends its value to the string returned.
    std::string& name(std::string_view name) {
        // Every member except the first is preceded by a comma, which keeps the object valid
        // whatever optional members follow.
        if (!first_) out_ += ',';
        first_ = false;
        out_ += indent_;
        out_ += '"';
        out_ += name;
        out_ += '"';
        out_ += colon_;
        return out_;
    }

    // A member whose value is an object of whole numbers, one level deeper.
    void numbers(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> members) {
        // In a manifest the outer indent "\n      " becomes "\n        " inside, and the closing
        // brace returns to the outer indent; in a journal line the empty indent stays empty,
        // giving a compact {"device":..,"inode":..}.
        this->name(name) += '{';
        const std::string inner = indent_.empty() ? std::string() : std::string(indent_) + "  ";
        MemberWriter nested(out_, inner, colon_);
        // Values are appended as they are, so each must already be JSON number text, as
        // std::to_string gives.
        for (const auto& [member, value] : members) nested.name(member) += value;
        out_ += indent_;
        out_ += '}';
    }

private:
    std::string& out_;
    std::string_view indent_;
    std::string_view colon_;
    bool first_ = true;
};

// The members of a result, for a manifest element (`indent` the line break and indentation before
// each member, `colon` ": ") and for a journal line (both compact: "" and ":").
void append_result_members(std::string& out, const FileOpResult& r, std::string_view indent, std::string_view colon) {
    // Writes the same member names as result_json, in one order, so both a manifest element and a
    // journal line read back through result_from_json. "error" is always present, as null when
    // there is none; "written", "trashed" and "target" appear only when set. replaced_to_trash and
    // in_place are not written here.
    MemberWriter members(out, indent, colon);
    members.name("success") += r.success ? "true" : "false";
    append_path(members.name("source"), r.source);
    append_path(members.name("destination"), r.destination);
    append_string(members.name("action"), r.action);
    if (r.error)
        append_string(members.name("error"), *r.error);
    else
        members.name("error") += "null";
    if (r.written)
        members.numbers("written", {{"device", std::to_string(r.written->device)},
                                    {"inode", std::to_string(r.written->inode)},
                                    {"size", std::to_string(r.written->size)},
                                    {"mtime_ns", std::to_string(r.written->mtime_ns)}});
    if (r.trashed)
        members.numbers("trashed",
                        {{"size", std::to_string(r.trashed->size)}, {"mtime_ns", std::to_string(r.trashed->mtime_ns)}});
    if (r.link_target) append_path(members.name("target"), *r.link_target);
}

// Rounds to the nearest microsecond, so 12.3456789 seconds becomes 12345679.
long long micros_of(double wall_time) { return std::llround(wall_time * 1e6); }

std::string format_time(double wall_time, bool utc, const char* format) {
    // The seconds come from the rounded microseconds, so a wall time of 9.9999996 gives second 10
    // with fraction 0 in utc_timestamp instead of second 9 with a fraction of a million.
    const std::time_t secs = static_cast<std::time_t>(micros_of(wall_time) / 1000000);
    std::tm tm{};
    if (utc)
        gmtime_r(&secs, &tm);
    else
        localtime_r(&secs, &tm);
    char buf[64];
    // strftime returns 0 when the text would not fit in the buffer, which makes the result empty;
    // the formats in this file are far shorter than 64 bytes.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// The prefix followed by the local date and time to the second, as {YYYYMMDD}_{HHMMSS}; names of
// one second share this base and differ only by the number new_manifest_stem adds.
std::string manifest_base(double wall_time) {
    return std::string(detail::MANIFEST_PREFIX) + format_time(wall_time, false, "%Y%m%d_%H%M%S");
}

// Writes `text` as the manifest `{stem}.json` in `log_dir`: into a temporary file, flushed to
// disk, then renamed into place (never over another manifest), so a manifest is either complete
// or absent.
fs::path write_manifest_file(const fs::path& log_dir, const std::string& stem, const std::string& text) {
    const fs::path target = log_dir / (stem + std::string(detail::MANIFEST_EXTENSION));
    try {
        // Replace::never makes the writer refuse a name that is already taken instead of
        // overwriting another manifest.
        AtomicFileWriter out(target, AtomicFileWriter::Replace::never);
        out.append(text);
        out.commit();
    } catch (const fs::filesystem_error& e) {
        // Filesystem errors leave as std::system_error with the same code, the exception that
        // _write_manifest and RunJournal::finish promise.
        throw std::system_error(e.code(), "Cannot write manifest " + path_text::display(target));
    }
    log().info("Manifest written: {}", path_text::display(target));
    return target;
}

}  // namespace

FileOpResult trash_result(const fs::path& original, const trash::Trashed& trashed) {
    std::error_code ec;
    // The original is recorded absolute like every other path of a run; when absolute() fails, the
    // path as given is kept.
    fs::path where = fs::absolute(original, ec);
    return {true,         ec ? original : where, trashed.location, "trash",
            std::nullopt, std::nullopt,          std::nullopt,     trashed.identity};
}

namespace detail {

// Takes an exclusive, non-blocking flock on a lock file inside `log_dir`, creating the file when
// absent; the folder itself must already exist, or the open fails with a system_error. O_CLOEXEC
// keeps a started child process from inheriting the descriptor and so holding the lock.
LogFolderLock::LogFolderLock(const fs::path& log_dir) {
    const fs::path file = log_dir / std::string(LOCK_FILE_NAME);
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd_.get() < 0)
        throw std::system_error(errno_code(errno), "Cannot lock the log folder " + path_text::display(log_dir));
    // An interrupted flock is simply retried; EWOULDBLOCK means another holder and becomes
    // LogFolderBusy, any other failure a system_error. The descriptor is closed before either is
    // thrown.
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

// The same members as append_result_members, as a json value for callers that need a tree rather
// than text.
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

// Strict reading: "success" must be a boolean, "source", "destination" and "action" strings, and
// "error" absent, null or a string. Optional "written" needs all four integers, "trashed" both of
// its integers, and "target" a string. Any failure returns null and, when `why` is given, stores
// the reason.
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
    // Looked up directly, since an absent "error" and a null one both mean no error.
    auto found = element.find("error");
    if (found != element.end() && !found->is_null() && !found->is_string())
        return bad("\"error\" is not a string or null");
    FileOpResult r;
    r.success = success->get<bool>();
    r.source = fs::path(path_text::from_json_text(source->get<std::string>()));
    r.destination = fs::path(path_text::from_json_text(destination->get<std::string>()));
    r.action = action->get<std::string>();
    if (found != element.end() && found->is_string()) r.error = found->get<std::string>();
    if (auto w = element.find("written"); w != element.end()) {
        auto field = [&](const char* key) -> std::optional<long long> {
            // A "written" that is not an object yields no value for any key, so it is rejected as
            // not a file stamp.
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

// An ISO 8601 UTC time ending in "+00:00". The fraction appears only when there are microseconds
// and then always with six digits: a time half a second past gets ".500000", a whole second gets
// none.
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

// Formats the wall time once, so the manifest's timestamp and its name come from one clock reading
// in the callers here.
std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode, double wall_time) {
    return manifest_text(results, mode, utc_timestamp(wall_time));
}

// Builds the manifest text directly, one element per result in order, with the "mode" and
// "timestamp" as given; append_to_manifest passes back the originals to keep them.
std::string manifest_text(const std::vector<FileOpResult>& results, const std::string& mode,
                          std::string_view timestamp) {
    // The layout of json_text::manifest (two-space indentation, ": " after names), written
    // directly so that a run of many files does not build a document tree first.
    std::string out = "{\n  \"version\": 1,\n  \"timestamp\": ";
    // Only a reservation of about 256 bytes per element; longer text simply grows the string.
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
    // With no results the array closes at once as "[]"; otherwise "]" stands on its own line at
    // the members' indentation.
    out += results.empty() ? "]\n}" : "\n  ]\n}";
    return out;
}

// Scans `log_dir` for names that begin with this second's base, journals and manifests alike: the
// bare base (any extension) counts as 1 and "_0003" as 3. No match returns the bare base;
// otherwise the next number follows as "_%04lld", so with the base and "_0002" present the result
// ends in "_0003". Digits are capped at a billion against overflow, and a folder that cannot be
// listed counts as holding no matches.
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
            for (std::size_t i = base.size() + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]));
                 ++i)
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

RunJournal::RunJournal(const fs::path& log_dir, Operation mode)
    : log_dir_(log_dir), mode_(to_text(mode)), mode_op_(mode) {
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    lock_.emplace(log_dir);  // one run at a time per log folder
    const double wall = clock().wall();
    for (int attempt = 0; attempt < 10 && fd_.get() < 0; ++attempt) {
        stem_ = new_manifest_stem(log_dir, wall);
        path_ = log_dir / (stem_ + std::string(JOURNAL_EXTENSION));
        // O_EXCL never opens an existing file: on EEXIST the next attempt rescans, now sees that
        // name, and picks the following number; any other error ends the attempts at once, and
        // after ten the constructor gives up.
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644));
        if (fd_.get() < 0 && errno != EEXIST) break;
    }
    if (fd_.get() < 0)
        throw std::system_error(errno_code(errno), "Cannot create undo journal " + path_text::display(path_));
    pending_ += "{\"journal\":1,\"timestamp\":";
    append_string(pending_, utc_timestamp(wall));
    pending_ += ",\"mode\":";
    append_string(pending_, mode_);
    pending_ += "}\n";
    // If the header cannot be written, the empty journal is closed and removed before the error
    // goes on, so no file without a header is left; the lock is then released as the members are
    // destroyed.
    try {
        write_out();
    } catch (...) {
        fd_.reset();
        ::unlink(path_.c_str());
        throw;
    }
}

RunJournal::~RunJournal() {
    // Lines still held back (link lines waiting for a block) go out on a best-effort basis; the
    // error code is ignored, as a destructor must not throw.
    if (fd_.get() >= 0 && !pending_.empty()) write_all(fd_.get(), pending_);
}

void RunJournal::write_out() {
    if (pending_.empty()) return;
    // `pending_` is cleared only after a complete write, so on failure the lines stay buffered and
    // the error is thrown.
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
    if (!is_link_operation(mode_op_) || pending_.size() >= LINK_BLOCK || action == to_text(Operation::copy))
        write_out();
}

// With `flush_to_disk`, fdatasync puts the line on disk before the caller goes on; a failed sync
// throws.
void RunJournal::placed(bool flush_to_disk) {
    pending_ += "{\"placed\":true}\n";
    write_out();
    if (flush_to_disk && ::fdatasync(fd_.get()) != 0)
        throw std::system_error(errno_code(errno), "Cannot flush undo journal " + path_text::display(path_));
}

// Goes out at once, so that a kill during the copy leaves the mark behind.
void RunJournal::copying() {
    pending_ += "{\"copying\":true}\n";
    write_out();
}

// Only buffered, going out with the next write; read_journal drops the open operation when it sees
// this line.
void RunJournal::abandoned() { pending_ += "{\"abandoned\":true}\n"; }

// Buffered too: the result follows the change it reports and goes out with the next flush, begin
// or finish.
void RunJournal::result(const FileOpResult& r) {
    pending_ += "{\"result\":{";
    append_result_members(pending_, r, "", ":");
    pending_ += "}}\n";
}

void RunJournal::flush() { write_out(); }

// All buffered lines go out first, so the journal is complete if writing the manifest fails; that
// failure throws before the journal is closed and removed, leaving it as the record.
fs::path RunJournal::finish(const std::vector<FileOpResult>& results) {
    write_out();
    const double wall = clock().wall();
    std::string stem = stem_;
    const std::string base = manifest_base(wall);
    // When the run crossed into a later second, e.g. a journal of second S finishing in second
    // S+3, the journal is first renamed to a fresh stem of S+3. The manifest takes the later stem
    // only if that rename went through; otherwise it keeps the journal's own.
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
        // Lines that do not parse, such as one cut short when the process was killed, are skipped
        // rather than ending the read.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!header) {
            // The first object must be the header with an integer "journal"; anything else stops
            // reading, leaving no operations and the rename mode. A header without "mode" means
            // rename, and an unknown mode throws.
            if (!jget::integer(j, "journal")) break;
            header = true;
            const std::string mode = jget::string(j, "mode").value_or("rename");
            const std::optional<Operation> operation = parse_operation(mode);
            if (!operation)
                throw std::runtime_error("Unknown operation \"" + mode + "\" in " + path_text::display(path));
            record.mode = *operation;
            continue;
        }
        // A "result" line closes the operation still open; without one (a result with no "begin")
        // it becomes an operation of its own. A "begin" while another is open leaves the earlier
        // one unfinished.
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
                // A result that fails strict reading is still taken leniently: the paths, action
                // and error as far as present, and success only when it is literally true.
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

}  // namespace detail

fs::path _write_manifest(const fs::path& log_dir, const std::vector<FileOpResult>& results, Operation mode) {
    // Unlike a journal, this takes no lock and writes the whole manifest at once.
    if (auto ec = fs_ops::create_directories(log_dir))
        throw std::system_error(ec, "Cannot create log folder " + path_text::display(log_dir));
    const double wall = clock().wall();
    return write_manifest_file(log_dir, detail::new_manifest_stem(log_dir, wall),
                               detail::manifest_text(results, std::string(to_text(mode)), wall));
}

void append_to_manifest(const fs::path& manifest, const std::vector<FileOpResult>& results) {
    // Nothing to add leaves the manifest and the log folder untouched, without taking the lock.
    if (results.empty()) return;
    // A manifest given as a bare file name lies in the current folder, which is then the one
    // locked.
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
    // Every existing element must pass strict reading, or nothing is written and the manifest
    // stays as it was.
    for (const json& element : *elements) {
        std::string why;
        auto r = detail::result_from_json(element, &why);
        if (!r) throw unreadable(why);
        all.push_back(std::move(*r));
    }
    all.insert(all.end(), results.begin(), results.end());
    // The original mode and timestamp are kept, so the manifest still reads as written when its
    // run ended; a missing mode counts as rename.
    const std::string text_out = detail::manifest_text(all, jget::string(doc, "mode").value_or("rename"),
                                                       jget::string(doc, "timestamp").value_or(""));
    try {
        // The whole file is written anew and replaced in one step, so a failure leaves the old
        // manifest whole.
        write_file_atomically(manifest, text_out);
    } catch (const fs::filesystem_error& e) {
        throw std::system_error(e.code(), "Cannot write manifest " + path_text::display(manifest));
    }
}
}  // namespace kelvora
