#pragma once
// The engine's diagnostic log: one spdlog logger named "kelvora". And the one place where text
// from outside (service answers, their error texts, names read from them) is made fit for output:
// the API keys are taken out and control characters replaced, for every log line and every line
// a front end prints or shows.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora {

// The "kelvora" logger. Created on first use with a standard-error sink that writes the bare
// message at information level; front ends reconfigure it.
spdlog::logger& log();
std::shared_ptr<spdlog::logger> log_ptr();

// The command line: bare message on standard error, information level, or debug when verbose.
void init_cli_logging(bool verbose);

// A logger whose every message passes through `output_text` (line breaks kept) before any sink
// sees it. Every logger of the program is made by this.
std::shared_ptr<spdlog::logger> make_logger(std::string name, spdlog::sink_ptr sink);

// The secrets of the process.
enum class Secret { tmdb_api_key, opensubtitles_api_key };

// Secrets shorter than this are not searched for: no real key is, and taking every "k" or "12"
// out of the output would garble it.
inline constexpr std::size_t MIN_REDACTED_SECRET = 6;

// Remembers the forms in which one secret may come back in a text: as typed, and as it travels
// (form-encoded in a query string). Empty forms are dropped; no forms forgets the secret. The key
// setters of the service clients call it.
void set_secret(Secret which, std::vector<std::string> forms);

// `text` with every form of every remembered secret replaced by "***".
std::string redact(std::string_view text);

// `text` as valid UTF-8 (each invalid byte sequence becomes U+FFFD) with every control character
// (C0 but the tab, DEL, and the C1 range U+0080..U+009F) replaced by U+FFFD, so that it cannot
// steer a terminal. Line breaks are replaced too, unless `keep_line_breaks`.
std::string printable(std::string_view text, bool keep_line_breaks = false);

// `redact`, then `printable`: what any text that may carry service text goes through before it is
// printed, shown or logged.
std::string output_text(std::string_view text, bool keep_line_breaks = false);

}  // namespace kelvora
