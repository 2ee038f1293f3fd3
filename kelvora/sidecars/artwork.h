#pragma once
// Posters and fan art from the TMDb image service, stored in the "Artwork" subfolder of a show's
// or a movie's folder: "poster.jpg", "fanart.jpg" and, for shows, "season{NN}-poster.jpg" (the
// best-rated poster of each season). Files are named .jpg whatever format the service sends. Only
// answers that are pictures (JPEG, PNG or WebP by their first bytes) are stored. A file of the
// same name goes to the desktop trash first, or stays where the trash cannot take it
// (SidecarLedger::place).

#include "kelvora/support/json_text.h"
#include "kelvora/support/progress.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

class SidecarLedger;

// TMDb size names by picture kind: "poster", "fanart", "season_poster".
using ArtworkSizes = std::map<std::string, std::string>;

namespace detail {
inline constexpr std::string_view ARTWORK_SUBFOLDER = "Artwork";
inline const ArtworkSizes DEFAULT_ARTWORK_SIZES = {{"poster", "w500"}, {"fanart", "w1280"}, {"season_poster", "w500"}};
}  // namespace detail

// Both return the number of pictures written. A picture that cannot be downloaded, or is not a
// picture, is left out, with a status line ("  Artwork error: ...") and a failure counted in the
// ledger (one of the call's own when none is given). A folder that cannot be created or a file
// that cannot be written ends the call with std::filesystem::filesystem_error; the pictures after
// it are not fetched. A size kind missing from `sizes` uses its default.

// Poster, fan art, then one poster per season in the given order. A season whose image list
// fails with TMDbError is passed over silently. `pictured_by` maps a season, as the files are
// named (in an episode group's order), to the TMDb season whose poster it gets; a season not in
// it gets its own.
int download_tv_artwork(long long show_id, const json& show_data, const std::filesystem::path& dest_dir,
                        const std::vector<int>& seasons = {}, const std::optional<ArtworkSizes>& sizes = std::nullopt,
                        const StatusCallback& status_callback = {}, SidecarLedger* ledger = nullptr,
                        const std::map<int, int>& pictured_by = {});

// Poster and fan art of a movie object or a movie search result.
int download_movie_artwork(const json& movie_data, const std::filesystem::path& dest_dir,
                           const std::optional<ArtworkSizes>& sizes = std::nullopt,
                           const StatusCallback& status_callback = {}, SidecarLedger* ledger = nullptr);

}  // namespace kelvora
