#pragma once
// The two extension sets that decide everywhere what a video and a subtitle file are, and the
// extension rule they are tested with.

#include <array>
#include <string>
#include <string_view>

namespace kelvora {

// Lower-case extensions with their dot.
inline constexpr std::array<std::string_view, 19> VIDEO_EXTENSIONS = {
    ".3gp",  ".asf", ".avi", ".divx", ".flv",  ".m2ts", ".m4v", ".mkv",  ".mov", ".mp4",
    ".mpeg", ".mpg", ".ogm", ".rm",   ".rmvb", ".ts",   ".vob", ".webm", ".wmv"};
inline constexpr std::array<std::string_view, 7> SUBTITLE_EXTENSIONS = {".ass", ".idx", ".srt", ".ssa",
                                                                        ".sub", ".sup", ".vtt"};

// The last suffix of a file name as written, with its dot: from the last dot to the end, when
// that dot is neither the first nor the last character (".mkv" and "name." have none → "").
std::string_view file_extension(std::string_view file_name);
// The same, lower-cased. The name may be raw bytes; it is read as lossy UTF-8.
std::string lower_extension(std::string_view file_name);
// The name without its last extension (the whole name when it has none).
std::string_view file_stem(std::string_view file_name);

bool is_video_extension(std::string_view lower_ext);
bool is_subtitle_extension(std::string_view lower_ext);
inline bool is_video_name(std::string_view file_name) { return is_video_extension(lower_extension(file_name)); }
inline bool is_subtitle_name(std::string_view file_name) { return is_subtitle_extension(lower_extension(file_name)); }

}  // namespace kelvora
