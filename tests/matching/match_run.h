#pragma once
// One automatic match over files on disk, with the progress lines it reported, for tests that
// read a batch's results and lines together.

#include "kelvora/matching/movie_matcher.h"
#include "kelvora/matching/tv_matcher.h"
#include "kelvora/services/metadata_cache.h"

#include "fakes/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvora::testing {

struct MatchRun {
    std::vector<MatchResult> results;
    std::vector<std::string> lines;

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    const MatchResult& for_file(const std::filesystem::path& source) const {
        for (const auto& r : results)
            if (r.source == source) return r;
        throw std::runtime_error("no result for " + source.string());
    }
};

inline MatchRun match_tv(const std::vector<std::filesystem::path>& files, MetadataCache& cache) {
    MatchRun run;
    run.results = auto_match_tv(files, cache, [&](const std::string& l) { run.lines.push_back(l); });
    return run;
}

inline MatchRun match_movies(const std::vector<std::filesystem::path>& files, MetadataCache& cache) {
    MatchRun run;
    run.results = auto_match_movies(files, cache, [&](const std::string& l) { run.lines.push_back(l); });
    return run;
}

// An empty-looking video at `relative` below `dir`; returns its path.
inline std::filesystem::path touch(const TempDir& dir, const std::string& relative) {
    write_file(dir / relative, "x");
    return dir / relative;
}

}  // namespace kelvora::testing
