/*
 * Passes every logger message through redaction and control-character replacement, keeps the
 * registered secret forms, and sets up the "kelvora" logger. OutputLogger overrides sink_it_, so
 * the cleaning happens once per message before any sink sees it, and an unchanged message is
 * passed on without a copy. Secret forms live in a mutex-guarded table that is never destroyed;
 * set_secret fills it and redact reads it. output_text applies redact before printable, so secrets
 * are matched against the text as received.
 */
#include "kelvora/support/log.h"

#include "kelvora/support/text.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace kelvora {

namespace {

// A logger that cleans each message before handing it to its sinks, so that no sink (standard
// error, the window's, a test's capture) ever sees a key or a terminal control sequence.
class OutputLogger final : public spdlog::logger {
public:
    OutputLogger(std::string name, spdlog::sink_ptr sink) : spdlog::logger(std::move(name), std::move(sink)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        // Line breaks are kept so multi-line messages stay multi-line.
        const std::string clean = output_text(payload, true);
        if (clean == payload) {
            spdlog::logger::sink_it_(msg);
            return;
        }
        // The copy differs only in its payload, which points into clean; clean lives until the
        // base sink_it_ has returned.
        spdlog::details::log_msg copy(msg);
        copy.payload = spdlog::string_view_t(clean.data(), clean.size());
        spdlog::logger::sink_it_(copy);
    }
};

struct Secrets {
    std::mutex mutex;
    // Indexed by the Secret enumerator's value, so the array size must match the number of
    // enumerators.
    std::array<std::vector<std::string>, 2> forms;  // by Secret
};

Secrets& secrets() {
    static Secrets* instance = new Secrets;  // never destroyed: logging may outlive static teardown
    return *instance;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view REDACTED = "***";

// Fast path for printable: when every byte is printable ASCII, a tab or an allowed newline, the
// text is returned unchanged without UTF-8 validation.
bool is_plain(std::string_view text, bool keep_line_breaks) {
    return std::all_of(text.begin(), text.end(), [keep_line_breaks](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 0x20 && c < 0x7F) || c == '\t' || (keep_line_breaks && c == '\n');
    });
}

}  // namespace

std::shared_ptr<spdlog::logger> make_logger(std::string name, spdlog::sink_ptr sink) {
    return std::make_shared<OutputLogger>(std::move(name), std::move(sink));
}

std::shared_ptr<spdlog::logger> log_ptr() {
    static std::once_flag once;
    // call_once makes the creation race-free; a logger already registered as "kelvora" is kept as
    // it is.
    std::call_once(once, [] {
        if (!spdlog::get("kelvora")) {
            auto logger = make_logger("kelvora", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            logger->set_pattern("%v");
            logger->set_level(spdlog::level::info);
            spdlog::register_logger(logger);
        }
    });
    return spdlog::get("kelvora");
}

spdlog::logger& log() {
    // Cached from the first call; init_cli_logging reconfigures this same object, so the reference
    // stays current.
    static std::shared_ptr<spdlog::logger> logger = log_ptr();
    return *logger;
}

void init_cli_logging(bool verbose) {
    auto logger = log_ptr();
    // Replaces the sinks of the existing logger rather than making a new one, so references
    // already held by log() see the change.
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(verbose ? spdlog::level::debug : spdlog::level::info);
    logger->flush_on(spdlog::level::debug);
}

void set_secret(Secret which, std::vector<std::string> forms) {
    // An empty form would match everywhere; sorting lets unique drop duplicates.
    std::erase_if(forms, [](const std::string& form) { return form.empty(); });
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    s.forms[static_cast<std::size_t>(which)] = std::move(forms);
}

std::string redact(std::string_view text) {
    std::string out(text);
    Secrets& s = secrets();
    std::lock_guard lock(s.mutex);
    for (const auto& forms : s.forms) {
        for (const std::string& form : forms) {
            if (form.size() < MIN_REDACTED_SECRET) continue;
            // The search resumes just after the inserted "***", so the scan always moves forward:
            // "key=abcdef12&x" with the form "abcdef12" gives "key=***&x".
            for (auto at = out.find(form); at != std::string::npos; at = out.find(form, at + REDACTED.size()))
                out.replace(at, form.size(), REDACTED);
        }
    }
    return out;
}

std::string printable(std::string_view text, bool keep_line_breaks) {
    if (is_plain(text, keep_line_breaks)) return std::string(text);
    // After this the loop sees only whole UTF-8 sequences, so a C1 control is always the two bytes
    // C2 80..C2 9F.
    const std::string valid = text::from_bytes_lossy(text);
    std::string out;
    out.reserve(valid.size() + 8);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            if (c == '\t' || (keep_line_breaks && c == '\n'))
                out += static_cast<char>(c);
            else
                out += REPLACEMENT;
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080..U+009F: the C1 controls (0x9B alone is a CSI on some terminals).
            out += REPLACEMENT;
            // Skips the continuation byte so the pair becomes a single U+FFFD.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string output_text(std::string_view text, bool keep_line_breaks) {
    return printable(redact(text), keep_line_breaks);
}

}  // namespace kelvora
