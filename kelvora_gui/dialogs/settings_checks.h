#pragma once
// The settings dialog's work that needs no widgets: the summary of the cache file, and the tests
// of the two API keys against their services (the engine's key checks).

#include "kelvora/services/key_checks.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvora::gui {

// bytes / 1024 with exactly one decimal, an exact tie going to the even digit: 1536 → "1.5",
// 1280 → "1.2".
std::string kilobytes_text(std::uint64_t bytes);

// "Cache: empty" when no file is there; "Cache: {entries} entries, {kilobytes} KB" for a file
// (a file that is not a JSON object counts 0 entries); "Cache: error reading" when its size cannot
// be read or loading it fails.
std::string cache_summary(const std::filesystem::path& cache_path);

}  // namespace kelvora::gui
