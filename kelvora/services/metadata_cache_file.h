#pragma once
// The cache file's text, for the cache's own sources and their tests: the scanner that checks a
// loaded file and indexes its entries in one pass.
//
// The file is one JSON object whose members are the entries. The scanner checks that the text is
// UTF-8 and JSON, finds each entry's "_data" and "_expires" members, and tells whether the entry
// is already written in the file's one-line form (", " and ": " separators, no other white space,
// the writer's escapes and number forms), so that save_cache can write it back unchanged.

#include "kelvora/services/metadata_cache.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelvora::detail {

// Where and why a cache file's text is not UTF-8 JSON. Lines and columns count from 1; a column
// counts bytes.
struct CacheTextError {
    std::string what;  // "expected a value", ...
    std::size_t line = 1;
    std::size_t column = 1;

    // "expected a value at line 3 column 7".
    std::string message() const;
};

// Scans the whole text of a cache file and adds its entries to `out`, in file order; each entry
// points into `text`, which `keeper` keeps alive. Returns false, adding nothing, when the text is
// JSON but not an object. Throws CacheTextError when it is not UTF-8 JSON (what it added by then
// stays in `out`).
bool scan_cache_text(std::string_view text, const std::shared_ptr<const void>& keeper, MetadataCache& out);

}  // namespace kelvora::detail
