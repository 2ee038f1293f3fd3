/*
 * Takes the year from the first four characters of a TMDb date text, the way int() reads text, and
 * reads that text from a named member of a JSON object; too short or non-numeric text gives null.
 */
#include "kelvora/matching/match_result.h"

#include "kelvora/support/text.h"

namespace kelvora {

std::optional<int> _extract_year_from_date(std::string_view date_str) {
    if (text::length(date_str) < 4) return std::nullopt;
    std::string_view head = text::prefix(date_str, 4);
    // Like int(): surrounding white space and one sign are accepted.
    std::string_view digits = text::strip_space(head);
    bool negative = false;
    // After trimming, one leading sign is accepted: " -12" yields -12 and "+200" yields 200.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto value = text::parse_decimal(digits);
    if (!value) return std::nullopt;
    return static_cast<int>(negative ? -*value : *value);
}

std::optional<int> year_of_date_member(const json& object, const char* key) {
    return _extract_year_from_date(jget::string(object, key).value_or(""));
}

}  // namespace kelvora
