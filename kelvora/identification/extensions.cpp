/*
 * Splits a file name into its stem and last extension, and tests extensions against the video and
 * subtitle sets.
 */
#include "kelvora/identification/extensions.h"

#include "kelvora/support/text.h"

#include <algorithm>

namespace kelvora {

std::string_view file_extension(std::string_view file_name) {
    std::size_t dot = file_name.rfind('.');
    // A leading dot (".mkv") or a trailing one gives no extension, while "a.b.mkv" gives ".mkv".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
    return file_name.substr(dot);
}

std::string lower_extension(std::string_view file_name) {
    return text::to_lower(text::from_bytes_lossy(file_extension(file_name)));
}

std::string_view file_stem(std::string_view file_name) {
    // Drops exactly the extension's length, so "a.tar.gz" gives "a.tar".
    return file_name.substr(0, file_name.size() - file_extension(file_name).size());
}

bool is_video_extension(std::string_view lower_ext) {
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), lower_ext) != VIDEO_EXTENSIONS.end();
}

bool is_subtitle_extension(std::string_view lower_ext) {
    return std::find(SUBTITLE_EXTENSIONS.begin(), SUBTITLE_EXTENSIONS.end(), lower_ext) != SUBTITLE_EXTENSIONS.end();
}

}  // namespace kelvora
