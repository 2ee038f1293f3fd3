#include "kelvora/support/json_text.h"

namespace kelvora {
namespace json_text {

std::string quote(const std::string& s, bool ensure_ascii) {
    // Serialising a bare string through the library gives exactly the standard escapes.
    return json(s).dump(-1, ' ', ensure_ascii, json::error_handler_t::replace);
}

void write_one_line(std::string& out, const json& value, bool ensure_ascii) {
    switch (value.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.append(", ");
                first = false;
                out.append(quote(key, ensure_ascii));
                out.append(": ");
                write_one_line(out, member, ensure_ascii);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.append(", ");
                first = false;
                write_one_line(out, element, ensure_ascii);
            }
            out.push_back(']');
            break;
        }
        default:
            out.append(value.dump(-1, ' ', ensure_ascii, json::error_handler_t::replace));
    }
}

std::string cache(const json& value) {
    std::string out;
    write_one_line(out, value, false);
    return out;
}

std::string manifest(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string settings(const json& value) { return value.dump(2, ' ', true, json::error_handler_t::replace); }

}  // namespace json_text

namespace jget {

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<long long> integer(const json& object, const char* key) {
    const json* m = member(object, key);
    if (!m || !m->is_number_integer()) return std::nullopt;
    return m->get<long long>();
}

std::optional<double> number(const json& object, const char* key) {
    const json* m = member(object, key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->get<double>();
}

std::optional<std::string> string(const json& object, const char* key) {
    const json* m = member(object, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

const json* array(const json& object, const char* key) {
    const json* m = member(object, key);
    return m && m->is_array() ? m : nullptr;
}

const json* object(const json& object, const char* key) {
    const json* m = member(object, key);
    return m && m->is_object() ? m : nullptr;
}

}  // namespace jget
}  // namespace kelvora
