/*
 * Builds the settings dialog's cache line: an existence check, a size read, then a full load to
 * count entries, with a missing file, a failed size read or a failed load each ending in a fixed
 * text.
 */
#include "kelvora_gui/dialogs/settings_checks.h"

#include "kelvora/library_tools/library_scan.h"
#include "kelvora/services/metadata_cache.h"

#include <system_error>

namespace fs = std::filesystem;

namespace kelvora::gui {

// Scaling by ten first yields tenths: 1536 bytes gives 15360 / 1024 = 15 tenths.
std::string kilobytes_text(std::uint64_t bytes) { return tenths_text(divide_half_even(bytes * 10, 1024), false); }

std::string cache_summary(const fs::path& cache_path) {
    std::error_code ec;
    if (!fs::exists(cache_path, ec)) return "Cache: empty";
    const std::uintmax_t size = fs::file_size(cache_path, ec);
    if (ec) return "Cache: error reading";
    try {
        const MetadataCache cache = load_cache(cache_path);
        return "Cache: " + std::to_string(cache.size()) + " entries, " + kilobytes_text(size) + " KB";
    } catch (...) {
        return "Cache: error reading";
    }
}

}  // namespace kelvora::gui
