#pragma once
// Lists the video files under a folder and pairs subtitle files with a video.
//
// Paths are kept as given (never made absolute or resolved) and names are bytes: a name that is
// not valid UTF-8 comes back unchanged. Results are sorted component by component, by character
// code (in lower case on Windows).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// Paths kept in one block of text, in order: a listing of 100,000 files costs a few allocations
// instead of one per path.
class PathList {
public:
    using Char = std::filesystem::path::value_type;
    using View = std::basic_string_view<Char>;

    // Appends `folder`, a separator unless it ends in one, and `name`.
    void add(View folder, View name);
    void add(View path) { add(View(), path); }
    std::size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    View operator[](std::size_t i) const { return View(text_.data() + spans_[i].offset, spans_[i].size); }
    // Puts the paths in the listing's order (see path_order_less).
    void sort();

private:
    struct Span {
        std::size_t offset;
        std::size_t size;
    };
    std::basic_string<Char> text_;
    std::vector<Span> spans_;
};

// The video files in `directory`: with `recursive`, in the whole tree below it (symbolic links to
// folders are not entered, unreadable folders are passed over), else among its own regular files.
// A path that is not an existing folder gives an empty result. Never throws.
std::vector<std::filesystem::path> scan_media_files(const std::filesystem::path& directory, bool recursive = true);
// The same listing as path texts (the folder as given, then the names below it), for callers that
// need only the names: no path object is built per file.
PathList scan_media_file_texts(const std::filesystem::path& directory, bool recursive = true);

// The subtitle files beside `video_path` (not in subfolders) whose names belong to that video.
// A video that does not exist gives an empty result. Never throws.
std::vector<std::filesystem::path> find_matching_subtitles(const std::filesystem::path& video_path);

// The part of the subtitle's stem that carries over to its new name (".en", ".EN.forced"), in the
// case it is written in; empty unless the stem starts with `video_stem` (ignoring case) and is
// longer. Bytes of the subtitle's name that are not UTF-8 are kept as they are.
std::string _get_subtitle_lang_suffix(const std::filesystem::path& subtitle_path, std::string_view video_stem);

// Path order of the results: component by component, each compared by character code (in lower
// case on Windows).
bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

namespace detail {
// The form of a name that pairing compares: its stem, lower-cased (bytes that are not UTF-8 kept).
std::string subtitle_pairing_key(std::string_view file_name);
// The pairing rules of find_matching_subtitles on two such keys.
bool subtitle_stem_belongs(std::string_view subtitle_key, std::string_view video_key);
}  // namespace detail

}  // namespace kelvora
