#pragma once
// Identification of a whole batch. Content-hash lookups stay one after another (they are paced),
// while the title-tag reads of the files that the hash did not decide (in-process, or through
// ffprobe where the library cannot be loaded) run a few at a time. The records, and the log
// lines about them, come out in input order, exactly as identifying the files one by one would
// give them.

#include "kelvora/identification/parsed_media.h"

#include <filesystem>
#include <vector>

namespace kelvora {

// How many title-tag reads run at once by default: a few per core.
unsigned default_identification_parallelism();

std::vector<ParsedMedia> identify_files(const std::vector<std::filesystem::path>& files,
                                        unsigned parallelism = default_identification_parallelism());

}  // namespace kelvora
