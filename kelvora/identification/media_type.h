#pragma once
// Whether a file (or a whole run) is about TV episodes or movies, and which source decided a
// file's identity. Enums inside the engine; the texts ("tv", "movie", "unknown"; "filename",
// "hash", "metadata", "folder") exist only where they are read or written.

#include <optional>
#include <string_view>

namespace kelvora {

enum class MediaType { unknown, tv, movie };

// What decided a file's identity: its name, its OpenSubtitles content hash, its container's
// title tag, or the folders above it.
enum class IdentificationSource { filename, hash, metadata, folder };

std::string_view to_text(MediaType type);
std::string_view to_text(IdentificationSource source);

// The exact lower-case texts above; null for anything else (no default is guessed).
std::optional<MediaType> parse_media_type(std::string_view text);
std::optional<IdentificationSource> parse_identification_source(std::string_view text);

}  // namespace kelvora
