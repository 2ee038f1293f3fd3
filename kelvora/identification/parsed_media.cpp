#include "kelvora/identification/parsed_media.h"

namespace kelvora {

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json to_json(const ParsedMedia& m) {
    json out = json::object();
    out["type"] = m.type;
    out["show_name"] = opt(m.show_name);
    out["season"] = opt(m.season);
    out["episodes"] = m.episodes;
    if (m.air_date) out["air_date"] = *m.air_date;
    if (m.absolute) out["absolute"] = true;
    out["year"] = opt(m.year);
    out["quality"] = opt(m.quality);
    out["source"] = opt(m.source);
    out["codec"] = opt(m.codec);
    out["audio"] = opt(m.audio);
    out["release_group"] = opt(m.release_group);
    out["original"] = m.original;
    return out;
}

}  // namespace kelvora
