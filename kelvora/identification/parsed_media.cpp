#include "kelvora/identification/parsed_media.h"

namespace kelvora {

namespace {

// One JSON line as json_text::cache writes it: members separated by ", ", ": " after each key,
// text without ASCII escaping.
class LineWriter {
public:
    explicit LineWriter(std::string& out) : out_(out) { out_ += '{'; }
    void end() { out_ += '}'; }

    void member(std::string_view key, std::string_view v) {
        name(key);
        text(v);
    }
    void member(std::string_view key, const std::string& v) { member(key, std::string_view(v)); }
    void member(std::string_view key, const std::optional<std::string>& v) {
        name(key);
        if (v)
            text(*v);
        else
            out_ += "null";
    }
    void member(std::string_view key, const std::optional<int>& v) {
        name(key);
        if (v)
            out_ += std::to_string(*v);
        else
            out_ += "null";
    }
    void member(std::string_view key, bool v) {
        name(key);
        out_ += v ? "true" : "false";
    }
    void member(std::string_view key, const std::vector<int>& v) {
        name(key);
        out_ += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_ += ", ";
            out_ += std::to_string(v[i]);
        }
        out_ += ']';
    }

private:
    void name(std::string_view key) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\": ";
    }
    // Plain printable ASCII without quotes or backslashes, the common case, is copied as it is;
    // anything else goes through json_text::quote so that the escapes are the file formats' own.
    void text(std::string_view s) {
        for (unsigned char c : s) {
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                out_ += json_text::quote(std::string(s), false);
                return;
            }
        }
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace

void append_json_line(std::string& out, const ParsedMedia& m) {
    LineWriter line(out);
    line.member("type", to_text(m.type));
    line.member("show_name", m.show_name);
    line.member("season", m.season);
    line.member("episodes", m.episodes);
    if (m.air_date) line.member("air_date", *m.air_date);
    if (m.absolute) line.member("absolute", true);
    line.member("year", m.year);
    line.member("quality", m.quality);
    line.member("source", m.source);
    line.member("codec", m.codec);
    line.member("audio", m.audio);
    line.member("release_group", m.release_group);
    line.member("original", m.original);
    line.end();
}

json to_json(const ParsedMedia& m) {
    // Read back from the line, so that the members, their order and every escape have one writer.
    std::string line;
    append_json_line(line, m);
    return json::parse(line);
}

}  // namespace kelvora
