/*
 * Places sidecar files (NFO text, pictures) at a target without losing what was there. place()
 * checks the target without following a link and returns early when a regular file already holds
 * exactly the same bytes. Otherwise it writes the new content completely to a temporary file,
 * moves any existing file to the trash, and only then gives the temporary file the target's name.
 * Each trash move and each written file is appended to records_ in the order it happened, and
 * failed() counts the step's errors. looks_like_image() recognises a picture from its first bytes.
 */
#include "kelvora/sidecars/sidecar_ledger.h"

#include "kelvora/support/atomic_file.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/trash.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <variant>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// The record holds absolute paths without "." or ".." parts (undo acts on no other kind).
fs::path record_path(const fs::path& p) {
    // When the path cannot be made absolute, the path is recorded just as it was given.
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) return p;
    if (std::none_of(a.begin(), a.end(), [](const fs::path& part) { return part == ".."; }))
        return a.lexically_normal();
    // With ".." parts the folder is resolved on disk, because a ".." after a symlinked folder
    // leads somewhere other than the text suggests; the file name itself is kept, since it may not
    // exist yet.
    fs::path folder = fs::weakly_canonical(a.parent_path(), ec);
    return ec ? a : folder / a.filename();
}

bool holds_exactly(const fs::path& file, std::string_view bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    // One byte more than expected is read, so a longer file is caught: gcount equals bytes.size()
    // only when the file ends exactly there. For example, a 10-byte file compared with 9 bytes
    // gives a gcount of 10 and false.
    std::string content(bytes.size() + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    return static_cast<std::size_t>(in.gcount()) == bytes.size() &&
           std::string_view(content.data(), bytes.size()) == bytes;
}

}  // namespace

SidecarLedger::Placed SidecarLedger::place(const fs::path& target, std::string_view bytes) {
    struct stat st {};
    // lstat does not follow a symlink at the target, so a link counts as existing but is never a
    // regular file: it is never taken as unchanged and goes to the trash.
    const bool existing = ::lstat(target.c_str(), &st) == 0;
    if (existing && S_ISDIR(st.st_mode))
        throw fs::filesystem_error("cannot replace file", target, std::make_error_code(std::errc::is_a_directory));
    // Writing the same picture or text again changes nothing and puts nothing in the trash.
    if (existing && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size() &&
        holds_exactly(target, bytes))
        return Placed::unchanged;

    // The new content is complete on disk before the existing file is touched.
    AtomicFileWriter out(target, AtomicFileWriter::Replace::never);
    out.append(bytes);
    out.finish_writing();

    // The path is taken once, so the trash record and the sidecar record name the same place.
    const fs::path where = record_path(target);
    std::optional<trash::Trashed> trashed_as;
    if (existing) {
        auto outcome = trash::move_to_trash(target);
        if (const auto* no = std::get_if<trash::NotTrashed>(&outcome)) {
            report(status_, "  Kept " + path_text::display_name(target) + ": no usable trash (" + no->reason + ")");
            log().info("Kept {}: no usable trash ({})", path_text::display(target), no->reason);
            return Placed::kept;
        }
        trashed_as = std::get<trash::Trashed>(outcome);
        // The trash record is pushed before the commit, so the catch below can take it off again.
        records_.push_back(trash_result(where, *trashed_as));
        log().info("Moved replaced file to trash: {}", path_text::display(target));
    }
    try {
        out.commit();
    } catch (...) {
        // The name was taken again in the meantime: the trashed file goes back when it can.
        if (trashed_as && !trash::restore(trashed_as->location, target, trashed_as->identity)) records_.pop_back();
        throw;
    }
    // The stamp is read after commit(), so it describes the file that now stands under the name.
    records_.push_back({true, where, where, "sidecar", std::nullopt, file_stamp(target), std::nullopt, std::nullopt});
    return Placed::written;
}

void SidecarLedger::failed(const std::string& line) {
    ++errors_;
    report(status_, line);
}

bool looks_like_image(std::string_view bytes) {
    auto starts = [&](std::string_view head) { return bytes.substr(0, head.size()) == head; };
    if (starts(std::string_view("\xFF\xD8\xFF", 3))) return true;                 // JPEG
    if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return true;            // PNG
    return bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP";  // WebP
}

}  // namespace kelvora
