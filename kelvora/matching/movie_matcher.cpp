/*
 * Matches each movie file on its own. It parses the file name, builds a query and year, searches
 * TMDb through the cache, ranks the hits and takes the best one. A search with no hits is retried
 * once without a trailing year or country code. A search that fails, or finds nothing even then,
 * leaves the file unmatched under its parsed name and year. Cancellation is checked before each
 * file, and progress is reported as files done out of the total, with a final call once all are
 * done.
 */
#include "kelvora/matching/movie_matcher.h"

#include "kelvora/identification/enhanced_identification.h"
#include "kelvora/identification/extensions.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/matching/search_retry.h"
#include "kelvora/matching/search_scoring.h"
#include "kelvora/naming/plex_paths.h"
#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/log.h"
#include "kelvora/support/path_text.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// A movie-kind result with no new_path; matched keeps its default of false.
MatchResult unmatched_movie(const fs::path& source, std::string title, std::optional<int> year) {
    MatchResult r;
    r.kind = MatchKind::movie;
    r.source = source;
    r.title = std::move(title);
    r.year = year;
    return r;
}

}  // namespace

std::vector<MatchResult> auto_match_movies(const std::vector<fs::path>& files, MetadataCache& cache,
                                           const StatusCallback& status, const CancelCheck& cancel,
                                           const ProgressCallback& progress) {
    std::vector<MatchResult> results;
    for (const fs::path& file : files) {
        throw_if_cancelled(cancel);
        // results.size() counts the files already handled, because every pass through the loop
        // pushes exactly one result.
        if (progress) progress(results.size(), files.size());
        const std::string file_name = path_text::display_name(file);
        ParsedMedia parsed = parse_media_filename(file_name);
        const std::string name = parsed.show_name.value_or("");
        if (name.empty()) {
            // With no parsed name there is nothing to search for; the file stem becomes the title
            // and there is no year.
            results.push_back(unmatched_movie(file, std::string(file_stem(file_name)), std::nullopt));
            continue;
        }
        // A name the parser could not read is searched without its bracketed text and tags; a
        // search that finds nothing is tried once more without a trailing year or country code.
        SearchQuery query{name, parsed.year};
        if (parsed.type == MediaType::unknown) query = unknown_movie_query(name, parsed.year);
        // A name without a year takes the one of its folder ("Toy Story (1995)/Toy Story.mkv"):
        // it decides between films of the same title.
        if (!query.year) query.year = year_from_folders(file, query.query);
        json found;
        // A thrown TMDbError is kept apart from an empty result, so a failed search is never
        // retried and ends as unmatched.
        bool failed = false;
        auto search = [&](const SearchQuery& q) {
            report(status, "Searching TMDb for: " + q.query);
            try {
                found = cached_search_movie(q.query, q.year, cache);
            } catch (const TMDbError& e) {
                log().warn("TMDb search failed for '{}': {}", q.query, e.what());
                failed = true;
            }
        };
        search(query);
        // The retry runs only after a search that succeeded but returned no array, or an empty
        // one.
        if (!failed && (!found.is_array() || found.empty())) {
            if (auto again = retry_query(query.query, query.year)) {
                // The query is replaced, so the second search and the scoring below use the
                // shortened text and its year.
                query = std::move(*again);
                search(query);
            }
        }
        if (failed || !found.is_array() || found.empty()) {
            // The unmatched result keeps the parsed name and year, not the cleaned or retried
            // query.
            results.push_back(unmatched_movie(file, name, parsed.year));
            continue;
        }
        // found is a non-empty array here, and the ranking returns every element, so front is the
        // top-scored result.
        json best = _score_movie_results(query.query, found, query.year).front();
        // A result without a title is named by the parsed name.
        std::string title = jget::string(best, "title").value_or(name);
        std::optional<int> year = year_of_date_member(best, "release_date");

        MatchResult r;
        r.kind = MatchKind::movie;
        r.source = file;
        r.new_path = format_movie_path(title, year, std::string(file_extension(file.filename().native())));
        r.matched = true;
        r.title = title;
        // movie_id stays null when the result has no integer id.
        r.movie_id = jget::integer(best, "id");
        r.year = year;
        r.movie_data = std::move(best);
        results.push_back(std::move(r));
    }
    if (progress) progress(files.size(), files.size());
    return results;
}

}  // namespace kelvora
