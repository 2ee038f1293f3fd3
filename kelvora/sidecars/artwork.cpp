#include "kelvora/sidecars/artwork.h"

#include "kelvora/services/tmdb_client.h"
#include "kelvora/sidecars/sidecar_ledger.h"
#include "kelvora/support/log.h"

#include <cstdio>

namespace kelvora {
namespace fs = std::filesystem;

namespace {

// "season01-poster.jpg": the season number zero-padded to two digits.
std::string season_poster_name(int season) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "season%02d-poster.jpg", season);
    return buffer;
}

std::string size_for(const std::optional<ArtworkSizes>& sizes, const std::string& kind) {
    if (sizes) {
        auto it = sizes->find(kind);
        if (it != sizes->end()) return it->second;
    }
    return detail::DEFAULT_ARTWORK_SIZES.at(kind);
}

// Downloads one picture into the artwork folder; true when it is in place. A picture that cannot
// be fetched, or an answer that is not a picture (a log-in page of a captive portal), is counted
// as a failure and nothing is stored.
bool fetch_into(const fs::path& artwork_dir, const std::string& image_path, const std::string& size,
                const std::string& file_name, const StatusCallback& status, SidecarLedger& ledger) {
    if (image_path.empty()) return false;
    const std::string bytes = download_image(image_path, size);
    if (bytes.empty()) {
        ledger.failed("  Artwork error: " + file_name + " could not be downloaded");
        return false;
    }
    if (!looks_like_image(bytes)) {
        log().warn("Not an image, not stored: {} ({} at {}, {} bytes)", file_name, image_path, size, bytes.size());
        ledger.failed("  Artwork error: " + file_name + " is not an image; not stored");
        return false;
    }
    if (ledger.place(artwork_dir / file_name, bytes) == SidecarLedger::Placed::kept) return false;
    report(status, "  Downloaded artwork/" + file_name);
    return true;
}

// The folder, the poster and the fan art; returns the number written.
int poster_and_fanart(const json& data, const fs::path& artwork_dir, const std::optional<ArtworkSizes>& sizes,
                      const StatusCallback& status, SidecarLedger& ledger) {
    fs::create_directories(artwork_dir);
    int count = 0;
    count += fetch_into(artwork_dir, jget::string(data, "poster_path").value_or(""), size_for(sizes, "poster"),
                        "poster.jpg", status, ledger);
    count += fetch_into(artwork_dir, jget::string(data, "backdrop_path").value_or(""), size_for(sizes, "fanart"),
                        "fanart.jpg", status, ledger);
    return count;
}

// The file path of the poster with the highest vote average (missing counts as 0; the first of
// equal ones wins); null when there are no posters.
std::optional<std::string> best_rated_poster(const json& images) {
    const json* posters = jget::array(images, "posters");
    if (!posters || posters->empty()) return std::nullopt;
    const json* best = nullptr;
    double best_vote = 0.0;
    for (const json& poster : *posters) {
        const double vote = jget::number(poster, "vote_average").value_or(0.0);
        if (!best || vote > best_vote) {
            best = &poster;
            best_vote = vote;
        }
    }
    return jget::string(*best, "file_path").value_or("");
}

}  // namespace

int download_tv_artwork(long long show_id, const json& show_data, const fs::path& dest_dir,
                        const std::vector<int>& seasons, const std::optional<ArtworkSizes>& sizes,
                        const StatusCallback& status_callback, SidecarLedger* ledger,
                        const std::map<int, int>& pictured_by) {
    SidecarLedger own(status_callback);
    if (!ledger) ledger = &own;
    const fs::path artwork_dir = dest_dir / detail::ARTWORK_SUBFOLDER;
    int count = poster_and_fanart(show_data, artwork_dir, sizes, status_callback, *ledger);
    const std::string season_size = size_for(sizes, "season_poster");
    for (int season : seasons) {
        std::optional<std::string> file_path;
        try {
            const auto pictured = pictured_by.find(season);
            file_path = best_rated_poster(
                get_tv_season_images(show_id, pictured == pictured_by.end() ? season : pictured->second));
        } catch (const TMDbError&) {
            continue;  // TMDb has no pictures of this season (or cannot say): not a failure of the run
        }
        if (!file_path) continue;
        count += fetch_into(artwork_dir, *file_path, season_size, season_poster_name(season), status_callback, *ledger);
    }
    return count;
}

int download_movie_artwork(const json& movie_data, const fs::path& dest_dir, const std::optional<ArtworkSizes>& sizes,
                           const StatusCallback& status_callback, SidecarLedger* ledger) {
    SidecarLedger own(status_callback);
    return poster_and_fanart(movie_data, dest_dir / detail::ARTWORK_SUBFOLDER, sizes, status_callback,
                             ledger ? *ledger : own);
}

}  // namespace kelvora
