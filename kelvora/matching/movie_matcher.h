#pragma once
// Automatic matching of a batch of movie files, one search per file.

#include "kelvora/matching/match_result.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <vector>

namespace kelvora {

class MetadataCache;

std::vector<MatchResult> auto_match_movies(const std::vector<std::filesystem::path>& files, MetadataCache& cache,
                                           const StatusCallback& status_callback = {},
                                           const CancelCheck& cancel_check = {}, const ProgressCallback& progress = {});

}  // namespace kelvora
