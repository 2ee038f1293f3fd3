/*
 * Looks up content hashes one file after another, reads the title tags of the undecided files on
 * worker threads, then builds each record in input order from the stored results.
 */
#include "kelvora/identification/batch_identification.h"

#include "kelvora/identification/enhanced_identification.h"
#include "kelvora/services/opensubtitles.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace kelvora {

namespace fs = std::filesystem;

unsigned default_identification_parallelism() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Two per core, held to 2..8: one core gives 2, sixteen cores give 8.
    return std::clamp(2 * cores, 2u, 8u);
}

std::vector<ParsedMedia> identify_files(const std::vector<fs::path>& files, unsigned parallelism) {
    const std::size_t n = files.size();
    std::vector<std::optional<HashIdentity>> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = identify_by_hash(files[i]);

    // Title tags are needed only where the hash gave no usable identity.
    std::vector<std::size_t> need;
    for (std::size_t i = 0; i < n; ++i)
        if (!detail::hash_decides(hashes[i])) need.push_back(i);
    std::vector<std::optional<std::string>> titles(n);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        // Each thread claims the next index from the shared counter, so every title slot has
        // exactly one writer and titles needs no lock.
        for (std::size_t k = next++; k < need.size(); k = next++) titles[need[k]] = _read_media_title(files[need[k]]);
    };
    // With no file to read, threads is 0 and worker returns at once on this thread.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, parallelism), need.size()));
    if (threads <= 1) {
        worker();
    } else {
        std::vector<std::jthread> pool;
        // The jthreads join as pool goes out of scope, before any record is built.
        for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    }

    std::vector<ParsedMedia> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(detail::enhanced_parse_with(files[i], hashes[i], [&] { return titles[i]; }));
    return out;
}

}  // namespace kelvora
