#pragma once
// How NFO files and pictures reach the library without destroying what is there: a file that a
// sidecar would replace goes to the desktop trash first, and every file written and every file
// trashed is kept as a record element, so that the run's record can take them back. Where the
// trash cannot take the existing file, it stays as it is and the sidecar is not written.
//
// The ledger also counts the sidecar step's failures (a file that cannot be written, a picture
// that cannot be fetched), which count among the run's errors.

#include "kelvora/renaming/plan_executor.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

class SidecarLedger {
public:
    // `status` receives the lines about kept files and failures.
    explicit SidecarLedger(StatusCallback status = {}) : status_(std::move(status)) {}

    enum class Placed {
        written,    // the file now holds the bytes, written by this call
        unchanged,  // a file with exactly these bytes was there already and is left as it is
        kept,       // another file is there and the trash cannot take it: it stays, nothing written
    };

    // Puts `bytes` at `target` (whose folder must exist). The new content is written completely
    // beside the target first; only then does an existing file with other content go to the
    // trash, and the new file take its name. Records a "trash" element for the replaced file and a
    // "sidecar" element (with the written file's stamp) for the new one. Throws
    // std::filesystem::filesystem_error when the file cannot be written; the existing file then
    // stays in place.
    Placed place(const std::filesystem::path& target, std::string_view bytes);

    // A sidecar that failed: the status line is given and the failure counted.
    void failed(const std::string& line);

    int errors() const { return errors_; }
    // The record elements, in the order the changes happened.
    const std::vector<FileOpResult>& records() const { return records_; }

private:
    StatusCallback status_;
    std::vector<FileOpResult> records_;
    int errors_ = 0;
};

// True for a body that starts like a JPEG, PNG or WebP picture.
bool looks_like_image(std::string_view bytes);

}  // namespace kelvora
