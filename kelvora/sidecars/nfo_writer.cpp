#include "kelvora/sidecars/nfo_writer.h"

#include "kelvora/identification/extensions.h"
#include "kelvora/matching/match_result.h"
#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/sidecars/sidecar_ledger.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"
#include "kelvora/support/text.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <system_error>

namespace kelvora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view DECLARATION = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::size_t MAX_ACTORS = 10;
// The longest file name (in bytes) the file systems take.
constexpr std::size_t MAX_NAME_BYTES = 255;

// Builds the text line by line; every line ends with the platform's line ending.
class XmlLines {
public:
    XmlLines() { line(DECLARATION); }

    void line(std::string_view text) {
        out_.append(text);
        out_.append(detail::NFO_EOL);
    }
    void element(int indent, std::string_view name, std::string_view value) {
        out_.append(static_cast<std::size_t>(indent), ' ');
        out_.append("<").append(name).append(">");
        out_.append(value);
        out_.append("</").append(name).append(">");
        out_.append(detail::NFO_EOL);
    }
    const std::string& text() const { return out_; }

private:
    std::string out_;
};

std::string text_member(const json& object, const char* key) { return jget::string(object, key).value_or(""); }

std::string escaped_member(const json& object, const char* key) { return _xml_escape(text_member(object, key)); }

// A number as TMDb sent it: an integer without a point, a fraction in its shortest round-trip
// form with at least one digit after the point ("8.0", "7.25"). `fallback` when it is missing,
// null or not a number.
std::string number_member(const json& object, const char* key, std::string_view fallback) {
    const json* value = jget::member(object, key);
    if (!value || !value->is_number()) return std::string(fallback);
    return value->dump();
}

std::string year_text(const json& object, const char* date_key) {
    const auto year = year_of_date_member(object, date_key);
    return year ? std::to_string(*year) : std::string();
}

void genre_elements(XmlLines& xml, const json& object) {
    const json* genres = jget::array(object, "genres");
    if (!genres) return;
    for (const json& genre : *genres) xml.element(4, "genre", escaped_member(genre, "name"));
}

std::string describe(const std::exception& e) {
    if (const auto* fse = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return fse->code().message() + ": '" + path_text::display(fse->path1()) + "'";
    }
    return e.what();
}

// The name a folder goes by, also when it is given as "Show (2008)/" or "."; empty for a root.
fs::path own_folder_name(const fs::path& dir) {
    std::error_code ec;
    fs::path full = fs::absolute(dir, ec);
    if (ec) full = dir;
    full = full.lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
    return full.filename();
}

// "{stem}.nfo", with the stem cut short (at a character boundary) where the whole name would be
// longer than a file name can be: a name of 252 bytes or more has no room for ".nfo".
fs::path nfo_name(std::string_view stem) {
    constexpr std::string_view extension = ".nfo";
    if (stem.size() + extension.size() > MAX_NAME_BYTES) {
        std::size_t cut = MAX_NAME_BYTES - extension.size();
        // Back to the first byte of a UTF-8 sequence (not a continuation byte 10xxxxxx).
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem = stem.substr(0, cut);
    }
    return fs::path(std::string(stem) + std::string(extension));
}

// "name.mkv" → "name.nfo"; a name without an extension gets ".nfo" appended.
fs::path nfo_beside(const fs::path& dest_path) {
    const std::string name = dest_path.filename().native();
    return dest_path.parent_path() / nfo_name(file_stem(name));
}

// Writes through the ledger (the run's, or one of this call's own); null when nothing was
// written: a failure (warned about and counted) or an existing file kept.
std::optional<fs::path> write_nfo(const fs::path& target, const std::string& text, std::string_view failure,
                                  SidecarLedger* ledger) {
    SidecarLedger own;
    SidecarLedger& record = ledger ? *ledger : own;
    try {
        if (record.place(target, text) == SidecarLedger::Placed::kept) return std::nullopt;
        return target;
    } catch (const std::exception& e) {
        log().warn("{}: {}", failure, describe(e));
        record.failed("  NFO error: " + path_text::display_name(target) + ": " + describe(e));
        return std::nullopt;
    }
}

}  // namespace

std::string _xml_escape(std::string_view s) {
    // Bytes that are not UTF-8 become U+FFFD (the file declares UTF-8).
    std::string valid;
    if (!text::is_valid_utf8(s)) {
        valid = text::from_bytes_lossy(s);
        s = valid;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            case '\'':
                out.append("&apos;");
                break;
            case '\t':
            case '\n':
            case '\r':
                out.push_back(c);
                break;
            default:
                // XML 1.0 has no place for the other control characters, nor for U+FFFE and
                // U+FFFF (EF BF BE, EF BF BF): they are left out.
                if (static_cast<unsigned char>(c) < 0x20) break;
                if (static_cast<unsigned char>(c) == 0xEF && i + 2 < s.size() &&
                    static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                    (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
                    i += 2;
                    break;
                }
                out.push_back(c);
        }
    }
    return out;
}

std::optional<fs::path> generate_tv_show_nfo(const json& show_data, const fs::path& show_dir, SidecarLedger* ledger,
                                             std::string_view episode_group) {
    const fs::path dest_dir = show_dir.empty() ? fs::path(".") : show_dir;
    XmlLines xml;
    xml.line("<tvshow>");
    xml.element(4, "title", escaped_member(show_data, "name"));
    xml.element(4, "year", year_text(show_data, "first_air_date"));
    xml.element(4, "plot", escaped_member(show_data, "overview"));
    xml.element(4, "rating", number_member(show_data, "vote_average", "0"));
    xml.element(4, "tmdbid", number_member(show_data, "id", ""));
    genre_elements(xml, show_data);
    xml.line("</tvshow>");
    // The group id goes into an address as it is: only letters and digits (TMDb's form) are taken.
    const bool plain_id = std::all_of(episode_group.begin(), episode_group.end(),
                                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    if (!episode_group.empty() && plain_id) {
        const auto id = jget::integer(show_data, "id");
        if (id)
            xml.line("https://www.themoviedb.org/tv/" + std::to_string(*id) + "/episode_group/" +
                     std::string(episode_group));
    }

    const std::string show_name = jget::string(show_data, "name").value_or("tvshow");
    const auto year = year_of_date_member(show_data, "first_air_date");
    const fs::path folder_name = own_folder_name(dest_dir);
    fs::path file_name;
    if (!folder_name.empty()) {
        file_name = nfo_name(folder_name.native());
    } else {
        // A root has no name of its own: name the file after the show.
        std::string built = _safe_filename(show_name);
        if (year) built += " (" + std::to_string(*year) + ")";
        file_name = nfo_name(built);
    }
    log().info("NFO filename: {} (folder={}, name={}, year={})", path_text::display(file_name),
               path_text::display(folder_name), show_name, year ? std::to_string(*year) : std::string());

    try {
        fs::create_directories(dest_dir);
    } catch (const std::exception& e) {
        log().warn("Failed to write tvshow.nfo: {}", describe(e));
        if (ledger) ledger->failed("  NFO error: " + path_text::display_name(file_name) + ": " + describe(e));
        return std::nullopt;
    }
    return write_nfo(dest_dir / file_name, xml.text(), "Failed to write tvshow.nfo", ledger);
}

std::optional<fs::path> generate_episode_nfo(const json& episode_data, const json& show_data, const fs::path& dest_path,
                                             SidecarLedger* ledger) {
    XmlLines xml;
    xml.line("<episodedetails>");
    xml.element(4, "title", escaped_member(episode_data, "name"));
    xml.element(4, "showtitle", escaped_member(show_data, "name"));
    xml.element(4, "season", number_member(episode_data, "season_number", "0"));
    xml.element(4, "episode", number_member(episode_data, "episode_number", "0"));
    xml.element(4, "plot", escaped_member(episode_data, "overview"));
    xml.element(4, "rating", number_member(episode_data, "vote_average", "0"));
    xml.element(4, "aired", escaped_member(episode_data, "air_date"));
    xml.line("</episodedetails>");
    return write_nfo(nfo_beside(dest_path), xml.text(), "Failed to write episode NFO", ledger);
}

std::optional<fs::path> generate_movie_nfo(const json& movie_data, const fs::path& dest_path, SidecarLedger* ledger) {
    const json* credits = jget::object(movie_data, "credits");
    const json* cast = credits ? jget::array(*credits, "cast") : nullptr;
    const json* crew = credits ? jget::array(*credits, "crew") : nullptr;

    std::string director;
    if (crew) {
        for (const json& member : *crew) {
            if (jget::string(member, "job") == "Director") {
                director = escaped_member(member, "name");
                break;
            }
        }
    }

    XmlLines xml;
    xml.line("<movie>");
    xml.element(4, "title", escaped_member(movie_data, "title"));
    xml.element(4, "year", year_text(movie_data, "release_date"));
    xml.element(4, "plot", escaped_member(movie_data, "overview"));
    xml.element(4, "tagline", escaped_member(movie_data, "tagline"));
    xml.element(4, "runtime", number_member(movie_data, "runtime", "0"));
    xml.element(4, "rating", number_member(movie_data, "vote_average", "0"));
    xml.element(4, "tmdbid", number_member(movie_data, "id", ""));
    xml.element(4, "director", director);
    genre_elements(xml, movie_data);
    if (cast) {
        const std::string image_root = tmdb_image_root();
        std::size_t written = 0;
        for (const json& actor : *cast) {
            if (written++ == MAX_ACTORS) break;
            const std::string profile = text_member(actor, "profile_path");
            xml.line("    <actor>");
            xml.element(8, "name", escaped_member(actor, "name"));
            xml.element(8, "role", escaped_member(actor, "character"));
            xml.element(8, "thumb", profile.empty() ? std::string() : _xml_escape(image_root + "w185" + profile));
            xml.line("    </actor>");
        }
    }
    xml.line("</movie>");
    return write_nfo(nfo_beside(dest_path), xml.text(), "Failed to write movie NFO", ledger);
}

int generate_nfo_files(const std::vector<PlanEntry>& plan, const json& show_data, MediaType type,
                       const StatusCallback& status_callback, SidecarLedger* ledger) {
    const bool tv = type == MediaType::tv;
    SidecarLedger own(status_callback);
    if (!ledger) ledger = &own;
    int count = 0;
    auto counted = [&](const std::optional<fs::path>& written) {
        if (!written) return;
        ++count;
        report(status_callback, "  NFO: " + path_text::display_name(*written));
    };
    auto has_data = [](const json& data) { return !data.is_null() && !data.empty(); };

    for (const PlanEntry& entry : plan) {
        if (entry.destination.empty()) continue;
        const MatchResult& match = entry.match_data;
        if (tv) {
            if (has_data(match.episode_data))
                counted(generate_episode_nfo(match.episode_data, show_data, entry.destination, ledger));
        } else if (has_data(match.movie_data)) {
            counted(generate_movie_nfo(match.movie_data, entry.destination, ledger));
        }
    }

    if (tv) {
        std::string episode_group;
        for (const PlanEntry& entry : plan) {
            if (!entry.match_data.episode_group.empty()) {
                episode_group = entry.match_data.episode_group;
                break;
            }
        }
        std::set<fs::path> handled;
        for (const PlanEntry& entry : plan) {
            if (entry.destination.empty()) continue;
            fs::path show_dir = entry.destination.parent_path().parent_path();
            // "Season 01/x.mkv" relative to the current folder: the show folder is the current one.
            if (show_dir.empty()) show_dir = ".";
            if (handled.count(show_dir)) continue;
            std::error_code ec;
            if (!fs::exists(show_dir, ec)) continue;
            handled.insert(show_dir);
            counted(generate_tv_show_nfo(show_data, show_dir, ledger, episode_group));
        }
    }
    return count;
}

}  // namespace kelvora
