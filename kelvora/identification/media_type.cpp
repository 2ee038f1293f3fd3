/*
 * Converts the media-type and identification-source enums to their fixed texts and back. Each
 * to_text switch lets its last enumerator fall through to the closing return, so a value outside
 * the listed cases also yields that text.
 */
#include "kelvora/identification/media_type.h"

namespace kelvora {

std::string_view to_text(MediaType type) {
    switch (type) {
        case MediaType::tv:
            return "tv";
        case MediaType::movie:
            return "movie";
        case MediaType::unknown:
            break;
    }
    return "unknown";
}

std::string_view to_text(IdentificationSource source) {
    switch (source) {
        case IdentificationSource::hash:
            return "hash";
        case IdentificationSource::metadata:
            return "metadata";
        case IdentificationSource::folder:
            return "folder";
        case IdentificationSource::filename:
            break;
    }
    return "filename";
}

// Matching is exact and case-sensitive: "TV" or "tv " gives null rather than a guessed type.
std::optional<MediaType> parse_media_type(std::string_view text) {
    if (text == "tv") return MediaType::tv;
    if (text == "movie") return MediaType::movie;
    if (text == "unknown") return MediaType::unknown;
    return std::nullopt;
}

// The four texts are exactly those to_text writes, so any text from to_text parses back to the
// same value.
std::optional<IdentificationSource> parse_identification_source(std::string_view text) {
    if (text == "filename") return IdentificationSource::filename;
    if (text == "hash") return IdentificationSource::hash;
    if (text == "metadata") return IdentificationSource::metadata;
    if (text == "folder") return IdentificationSource::folder;
    return std::nullopt;
}

}  // namespace kelvora
