#include "kelvora/identification/parsed_media.h"

namespace kelvora {

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

// A JSON string as json_text::quote writes it without ASCII escaping. Plain printable ASCII
// without quotes or backslashes, the common case, is copied as it is; anything else goes through
// the library writer so the escapes stay identical.
void append_string(std::string& out, const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            out += json_text::quote(s, false);
            return;
        }
    }
    out += '"';
    out += s;
    out += '"';
}

void append_member(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\": ";
}

void append_opt(std::string& out, const std::optional<std::string>& v) {
    if (v) append_string(out, *v);
    else out += "null";
}

void append_opt(std::string& out, const std::optional<int>& v) {
    if (v) out += std::to_string(*v);
    else out += "null";
}

}  // namespace

void append_json_line(std::string& out, const ParsedMedia& m) {
    out += '{';
    append_member(out, "type");
    append_string(out, std::string(to_text(m.type)));
    out += ", ";
    append_member(out, "show_name");
    append_opt(out, m.show_name);
    out += ", ";
    append_member(out, "season");
    append_opt(out, m.season);
    out += ", ";
    append_member(out, "episodes");
    out += '[';
    for (std::size_t i = 0; i < m.episodes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(m.episodes[i]);
    }
    out += "], ";
    if (m.air_date) {
        append_member(out, "air_date");
        append_string(out, *m.air_date);
        out += ", ";
    }
    if (m.absolute) {
        append_member(out, "absolute");
        out += "true, ";
    }
    append_member(out, "year");
    append_opt(out, m.year);
    out += ", ";
    append_member(out, "quality");
    append_opt(out, m.quality);
    out += ", ";
    append_member(out, "source");
    append_opt(out, m.source);
    out += ", ";
    append_member(out, "codec");
    append_opt(out, m.codec);
    out += ", ";
    append_member(out, "audio");
    append_opt(out, m.audio);
    out += ", ";
    append_member(out, "release_group");
    append_opt(out, m.release_group);
    out += ", ";
    append_member(out, "original");
    append_string(out, m.original);
    out += '}';
}

json to_json(const ParsedMedia& m) {
    json out = json::object();
    out["type"] = std::string(to_text(m.type));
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
