/*
 * Turns a typed order word or group id into an EpisodeOrder, and turns a TMDb episode-group answer
 * into season objects numbered the group's way. The NAMED table links each named order to its
 * typed word, shown text and TMDb group type, so parsing, display and type lookup read the same
 * rows. resolve_show_order ties the pieces together: for a named order it lists the show's groups
 * through the cache, picks one with pick_episode_group and reads it with fetch_episode_group,
 * while a group-id order uses the group the caller fetched. A missing group, a group of another
 * show or a TMDbError leaves the show in aired order, with a line saying why.
 */
#include "kelvora/matching/episode_order.h"

#include "kelvora/services/metadata_cache.h"
#include "kelvora/services/tmdb_client.h"
#include "kelvora/support/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvora {

namespace {

struct Named {
    std::string_view word;  // as typed, lower case
    OrderKind kind;
    std::string_view text;  // as shown
    int type;               // TMDb episode group type
};

// The group kind has no row, so to_text falls through to the id and episode_group_type returns 0
// for it, the same type as aired.
constexpr Named NAMED[] = {
    {"aired", OrderKind::aired, "Aired", 0},
    {"dvd", OrderKind::dvd, "DVD", 3},
    {"absolute", OrderKind::absolute, "Absolute", 2},
    {"digital", OrderKind::digital, "Digital", 4},
    {"production", OrderKind::production, "Production", 6},
};

// Hex digits of either case pass; parse_episode_order stores the id lower-cased.
bool is_group_id(std::string_view text) {
    return text.size() == 24 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whether a group "season" is the specials: "Specials", "Season 0", "Season 00".
bool names_specials(const std::string& name) {
    const std::string lower = text::to_lower(name);
    if (lower.find("special") != std::string::npos) return true;
    // "Season 00" leaves rest "00" and counts as specials; "Season 1" leaves "1" and does not; a
    // bare "Season " leaves nothing and does not.
    const std::string_view rest =
        std::string_view(lower).substr(0, 7) == "season " ? std::string_view(lower).substr(7) : std::string_view();
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::optional<EpisodeOrder> parse_episode_order(std::string_view text) {
    const std::string lower = text::to_lower(text);
    // The words are tried before the id test; none of them is 24 hex digits, so the two cases
    // cannot overlap.
    for (const Named& n : NAMED)
        if (lower == n.word) return EpisodeOrder{n.kind, {}};
    if (is_group_id(text)) return EpisodeOrder{OrderKind::group, text::to_lower(text)};
    return std::nullopt;
}

std::string to_text(const EpisodeOrder& order) {
    for (const Named& n : NAMED)
        if (order.kind == n.kind) return std::string(n.text);
    return order.group_id;
}

int episode_group_type(OrderKind kind) {
    for (const Named& n : NAMED)
        if (kind == n.kind) return n.type;
    return 0;
}

EpisodeGroup read_episode_group(const json& answer) {
    EpisodeGroup group;
    group.id = jget::string(answer, "id").value_or("");
    group.name = jget::string(answer, "name").value_or("");

    struct Part {
        long long order;
        const json* value;
    };
    std::vector<Part> parts;
    if (const json* groups = jget::array(answer, "groups"))
        for (const json& g : *groups) parts.push_back({jget::integer(g, "order").value_or(0), &g});
    // The stable sort keeps parts that share an order in answer order, so the check at 203 keeps
    // the earlier one.
    std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.order < b.order; });
    // Numbered from 0: the first part is season 0 only when it holds the specials.
    const bool shift = !parts.empty() && parts.front().order == 0 &&
                       !names_specials(jget::string(*parts.front().value, "name").value_or(""));

    for (const Part& part : parts) {
        const long long number = part.order + (shift ? 1 : 0);
        // Parts whose number falls outside 0 to 9999 are dropped instead of being cast to int.
        if (number < 0 || number > 9999) continue;
        const int season = static_cast<int>(number);
        if (group.seasons.count(season)) continue;  // two parts with one order: the first counts

        std::vector<const json*> members;
        if (const json* episodes = jget::array(*part.value, "episodes"))
            for (const json& e : *episodes)
                if (e.is_object()) members.push_back(&e);
        // An episode without "order" sorts as 0; ties keep answer order.
        std::stable_sort(members.begin(), members.end(), [](const json* a, const json* b) {
            return jget::integer(*a, "order").value_or(0) < jget::integer(*b, "order").value_or(0);
        });

        json episodes = json::array();
        std::string first_date;
        for (std::size_t k = 0; k < members.size(); ++k) {
            // Each episode is copied, so the answer is left as it was, and its aired numbers are
            // saved before being overwritten.
            json episode = *members[k];
            if (const json* n = jget::member(episode, "season_number")) episode["aired_season_number"] = *n;
            if (const json* n = jget::member(episode, "episode_number")) episode["aired_episode_number"] = *n;
            episode["season_number"] = season;
            // Episodes are numbered by their place after sorting, not by their "order" values, so
            // gaps in the orders close up.
            episode["episode_number"] = k + 1;
            if (!group.show_id) group.show_id = jget::integer(episode, "show_id");
            // Dates are compared as text, which orders YYYY-MM-DD dates by time; empty dates are
            // ignored.
            if (auto date = jget::string(episode, "air_date"); date && !date->empty())
                if (first_date.empty() || *date < first_date) first_date = *date;
            episodes.push_back(std::move(episode));
        }
        group.seasons[season] =
            std::make_shared<const json>(json{{"season_number", season},
                                              {"name", jget::string(*part.value, "name").value_or("")},
                                              {"air_date", first_date},
                                              {"episodes", std::move(episodes)}});
    }
    return group;
}

std::optional<std::string> pick_episode_group(const json& groups_answer, int type) {
    std::optional<std::string> best;
    // Starting at -1 lets a group with no or zero "episode_count" still be chosen; the strict test
    // keeps the first of tied groups.
    long long most = -1;
    if (const json* results = jget::array(groups_answer, "results")) {
        for (const json& g : *results) {
            // A group without a "type" gives an empty optional, which never equals `type`, so it
            // is skipped.
            if (jget::integer(g, "type") != type) continue;
            auto id = jget::string(g, "id");
            if (!id || id->empty()) continue;
            const long long count = jget::integer(g, "episode_count").value_or(0);
            if (count > most) {
                most = count;
                best = *id;
            }
        }
    }
    return best;
}

std::shared_ptr<const EpisodeGroup> fetch_episode_group(const std::string& group_id, MetadataCache& cache) {
    auto group = std::make_shared<EpisodeGroup>(read_episode_group(cached_get_tv_episode_group(group_id, cache)));
    // The requested id stands in when the answer carries none.
    if (group->id.empty()) group->id = group_id;
    return group;
}

namespace {

std::string used_line(const EpisodeOrder& order, const EpisodeGroup& group) {
    if (order.kind == OrderKind::group) return fmt::format("  Episode order: group '{}' ({})", group.name, group.id);
    return fmt::format("  Episode order: {} \u2014 '{}' ({})", to_text(order), group.name, group.id);
}

}  // namespace

ShowOrder resolve_show_order(long long show_id, const std::string& show_name, const EpisodeOrder& order,
                             const std::shared_ptr<const EpisodeGroup>& named_group, MetadataCache& cache) {
    ShowOrder out;
    if (order.aired()) return out;
    if (order.kind == OrderKind::group) {
        // A group whose episodes name no show is accepted for any show.
        if (named_group && (!named_group->show_id || *named_group->show_id == show_id)) {
            out.group = named_group;
            out.line = used_line(order, *named_group);
        } else {
            out.line = fmt::format("  Episode group {} is not one of {}: aired order used", order.group_id, show_name);
        }
        return out;
    }
    const std::string fallback =
        fmt::format("  No {} order on TMDb for {}: aired order used", to_text(order), show_name);
    // A TMDbError from either the group list or the group itself gives the fallback line.
    try {
        const auto id =
            pick_episode_group(cached_get_tv_episode_groups(show_id, cache), episode_group_type(order.kind));
        if (!id) {
            out.line = fallback;
            return out;
        }
        out.group = fetch_episode_group(*id, cache);
        out.line = used_line(order, *out.group);
    } catch (const TMDbError&) {
        out.line = fallback;
    }
    return out;
}

}  // namespace kelvora
