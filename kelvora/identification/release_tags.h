#pragma once
// The release tags of a name (quality, source, codec, audio): one table of tags per kind, from
// which both ways of finding them are made. The case-insensitive pattern "\b(tag|tag|...)\b" of a
// kind (release_tag_pattern) reads text that is not ASCII, with Unicode word characters and case
// folding; plain ASCII text is read by a scan over its words that gives exactly the pattern's
// results: the leftmost word start at which a tag, tried in the table's order, matches and ends at
// a word end. The multi-word forms ("WEB-DL", "Blu-Ray", "h.264", "DD5.1", "MPEG-2", "DTS-HD") are
// ordinary entries of the table. A tag added to the table is found the same way in every name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvora::detail {

enum class TagKind { quality = 0, source = 1, codec = 2, audio = 3 };

// The tags of a kind in the order its pattern tries them, each as written in names, with an
// optional character written out as two entries ("h.264" and "h264"). Case does not matter.
std::span<const std::string_view> release_tags(TagKind kind);

// The case-insensitive pattern of a kind, made from its tags: "\b(2160p|1080p|...)\b".
std::string release_tag_pattern(TagKind kind);

struct TagSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// The first tag of every kind in `ascii_text`, in one pass over its words.
std::array<std::optional<TagSpan>, 4> find_release_tags(std::string_view ascii_text);

// The leftmost tag of one kind starting at or after `from` (the character before `from` still
// decides whether a word starts there, as a search from an offset does).
std::optional<TagSpan> find_release_tag(TagKind kind, std::string_view ascii_text, std::size_t from = 0);

// Deletes every tag of that kind, left to right, as a replace-all of the pattern would.
void remove_release_tags(TagKind kind, std::string& ascii_text);

// Per first, second and last character (lower case), bit n set: a word of n word characters
// that starts and ends with such characters is of interest to the caller. For n = 1 the second
// character lies past the word, so every entry of `second` has bit 1 set.
struct WordShapes {
    std::array<std::uint16_t, 128> first{};
    std::array<std::uint16_t, 128> second{};
    std::array<std::uint16_t, 128> last{};
};

// Deletes the tags of all four kinds, as removing quality, source, codec and audio tags in turn
// would, in one pass. With `shapes`, `*shape_found` tells whether some word of the text (tags
// included) has one of those shapes, a test the same walk over the words makes at little cost.
void remove_all_release_tags(std::string& ascii_text, const WordShapes* shapes = nullptr, bool* shape_found = nullptr);

}  // namespace kelvora::detail
