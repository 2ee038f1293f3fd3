// The cache file: loading it (mapped, then checked and indexed by the scanner) and saving the
// live entries in the one-line form.
#include "kelvora/services/metadata_cache_file.h"
#include "kelvora/services/metadata_cache.h"

#include "kelvora/support/atomic_file.h"
#include "kelvora/support/clock.h"
#include "kelvora/support/fs_ops.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora {

namespace {

std::string os_error_text(const std::filesystem::path& path, int error) {
    return path_text::display(path) + ": " + std::generic_category().message(error);
}

// An entry to be saved, with its key.
using KeptEntry = std::pair<const std::string*, const MetadataCache::Entry*>;

// The bytes of a file, mapped when it is a non-empty regular file, read otherwise.
struct FileBytes {
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> keeper;
};

struct Mapping {
    Mapping(void* a, std::size_t n) : address(a), length(n) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address, length); }
    void* address;
    std::size_t length;
};

// Only a regular file is read: a FIFO, socket or device at the cache path fails the load at once
// instead of blocking the start.
FileBytes read_file_bytes(const std::filesystem::path& path) {
    std::error_code opened;
    const UniqueFd file = fs_ops::open_regular_file(path, opened);
    if (opened) throw std::system_error(opened);
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
    FileBytes bytes;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        auto length = static_cast<std::size_t>(st.st_size);
        void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (address != MAP_FAILED) {
            auto mapping = std::make_shared<Mapping>(address, length);
            bytes.data = static_cast<const char*>(address);
            bytes.size = length;
            bytes.keeper = std::move(mapping);
            return bytes;
        }
    }
    // Not mappable (empty, or mapping refused): read it.
    auto text = std::make_shared<std::string>();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (n == 0) break;
        text->append(buffer, static_cast<std::size_t>(n));
    }
    bytes.data = text->data();
    bytes.size = text->size();
    bytes.keeper = std::move(text);
    return bytes;
}

// The cache file's text for `kept`, in their order: one JSON object on one line, ", " between
// members and ": " after keys. An entry already in that form is copied as its text; any other is
// parsed and written again, and one that no longer parses (a number no double can hold) is left
// out.
void write_entries(AtomicFileWriter& out, const std::vector<KeptEntry>& kept) {
    out.append("{");
    bool first = true;
    std::string piece;
    for (const auto& [key, entry] : kept) {
        std::string text;
        if (!entry->canonical) {
            try {
                text = json_text::cache(json::parse(entry->text));
            } catch (const json::exception&) {
                continue;
            }
        }
        piece.clear();
        if (!first) piece.append(", ");
        first = false;
        piece.append(json_text::quote(*key, false));
        piece.append(": ");
        if (entry->canonical) {
            out.append(piece);
            out.append(entry->text);
        } else {
            piece.append(text);
            out.append(piece);
        }
    }
    out.append("}");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Load and save
// ---------------------------------------------------------------------------------------------

MetadataCache load_cache(const std::filesystem::path& path) {
    MetadataCache cache;
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return cache;

    FileBytes bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::system_error& e) {
        log().warn("Cache load failed: {}", path_text::display(path) + ": " + e.code().message());
        return cache;
    }
    try {
        if (!detail::scan_cache_text(std::string_view(bytes.data, bytes.size), bytes.keeper, cache))
            return MetadataCache();
    } catch (const detail::CacheTextError& error) {
        log().warn("Cache load failed: {}", path_text::display(path) + ": " + error.message());
        return MetadataCache();
    }
    return cache;
}

void save_cache(const std::filesystem::path& path, const MetadataCache& cache) {
    using Entry = MetadataCache::Entry;
    const double now = clock().wall();
    // A consistent copy of the live entries, taken under the cache's lock; the entries share their
    // bytes with the cache, so the copy is cheap and the writing below needs no lock.
    std::vector<std::pair<std::string, Entry>> kept_entries;
    {
        auto guard = cache.lock();
        kept_entries.reserve(cache.size());
        cache.for_each([&](const std::string& key, const Entry& entry) {
            if (entry.is_object && entry.expires > now) kept_entries.emplace_back(key, entry);
        });
    }
    std::vector<KeptEntry> kept;
    kept.reserve(kept_entries.size());
    for (const auto& [key, entry] : kept_entries) kept.emplace_back(&key, &entry);
    if (kept.size() > detail::CACHE_MAX_ENTRIES) {
        std::stable_sort(kept.begin(), kept.end(),
                         [](const auto& a, const auto& b) { return a.second->expires > b.second->expires; });
        kept.resize(detail::CACHE_MAX_ENTRIES);
    }

    // The file is replaced by renaming a complete temporary file over it, so a crash or a full
    // disk during the write leaves the previous cache intact. A symbolic link is followed so that
    // the link itself stays.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) target = resolved;
    }
    // Only a regular file is replaced: a FIFO, socket or device there (or a link to /dev/null)
    // stays what it is.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        const std::error_code refused =
            S_ISDIR(existing.st_mode) ? std::error_code(EISDIR, std::generic_category()) : fs_ops::not_regular_file();
        log().warn("Cache save failed: {}", path_text::display(path) + ": " + refused.message());
        return;
    }
    int error = 0;
    try {
        AtomicFileWriter out(target);
        write_entries(out, kept);
        out.commit();
    } catch (const std::filesystem::filesystem_error& e) {
        error = e.code().value();
    }
    if (error != 0) log().warn("Cache save failed: {}", os_error_text(path, error));
}

}  // namespace kelvora
