/*
 * Checks that engine logging goes through one logger named "kelvora". Every message is filtered
 * before any sink sees it: registered secret values become "***" and control characters become
 * U+FFFD. The capture fake collects whole lines with a level prefix, or bare messages.
 * SecretsReset clears both secret slots at the end of the scope, so keys set by one test do not
 * redact another test's output.
 */
#include "kelvora/support/log.h"
#include "fakes/log_capture.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(Log, EngineWritesThroughOneLoggerNamedKelvora) {
    testing::LogCapture capture;
    log().warn("Cache save failed: {}", "disk full");
    log().debug("detail");
    EXPECT_EQ(log_ptr()->name(), "kelvora");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning: Cache save failed: disk full", "debug: detail"}));
}

// Forgets the secrets a test set.
struct SecretsReset {
    ~SecretsReset() {
        set_secret(Secret::tmdb_api_key, {});
        set_secret(Secret::opensubtitles_api_key, {});
    }
};

TEST(Log, KeysAndControlCharactersNeverReachASink) {
    SecretsReset reset;
    // Both the raw key and its percent-encoded spelling are registered, so either one is masked
    // where it appears in a URL or a message.
    set_secret(Secret::tmdb_api_key, {"tmdb+key/77", "tmdb%2Bkey%2F77"});
    set_secret(Secret::opensubtitles_api_key, {"os-key-123456"});
    testing::LogCapture capture;
    log().warn("GET /3/tv/1?api_key={} failed", "tmdb%2Bkey%2F77");
    log().debug("Api-Key os-key-123456 refused; typed as tmdb+key/77");
    // The escape and bell bytes become U+FFFD while the visible text between them stays, so no
    // terminal control sequence reaches the sink whole.
    log().info("Searching TMDb for: X\x1b]0;PWNED\x07\x1b[2J");
    // A newline inside a log message is kept, but the carriage return is replaced.
    log().info("two\nlines\r");
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "GET /3/tv/1?api_key=*** failed",
                                      "Api-Key *** refused; typed as ***",
                                      "Searching TMDb for: X\uFFFD]0;PWNED\uFFFD\uFFFD[2J",
                                      "two\nlines\uFFFD",
                                  }));
}

TEST(OutputText, ReplacesControlCharactersAndRedactsKeys) {
    SecretsReset reset;
    struct Case {
        std::string text, printed;
    };
    const Case cases[] = {
        {"Breaking Bad - S01E01 - Pilot.mkv", "Breaking Bad - S01E01 - Pilot.mkv"},
        {"tab\tstays", "tab\tstays"},
        {"bell\a esc\x1b del\x7f nul" + std::string(1, '\0'), "bell\uFFFD esc\uFFFD del\uFFFD nul\uFFFD"},
        {"line\nbreak", "line\uFFFDbreak"},
        {"C1 CSI \xc2\x9b"
         "2J, NEL \xc2\x85, no-break space \xc2\xa0",
         "C1 CSI \uFFFD2J, NEL \uFFFD, no-break space \u00a0"},
        {"a lone 0x9B byte \x9b[2J", "a lone 0x9B byte \uFFFD[2J"},
        {"Amélie — 東京", "Amélie — 東京"},
    };
    for (const auto& c : cases) EXPECT_EQ(output_text(c.text), c.printed) << c.text;
    // With its second argument true, printable keeps the newline that output_text replaces.
    EXPECT_EQ(printable("line\nbreak", true), "line\nbreak");

    set_secret(Secret::tmdb_api_key, {"0123456789abcdef", "", "0123456789abcdef"});
    set_secret(Secret::opensubtitles_api_key, {"short"});  // under six characters: no real key
    // Worked through: "0123456789abcdef" on its own becomes "***". The 32-character run holds the
    // key twice back to back, so it becomes "******". "short" stays, because the only value in its
    // slot is under six characters.
    EXPECT_EQ(redact("k=0123456789abcdef&x=0123456789abcdef0123456789abcdef; short"), "k=***&x=******; short");
    set_secret(Secret::tmdb_api_key, {});
    EXPECT_EQ(redact("k=0123456789abcdef"), "k=0123456789abcdef");
}

}  // namespace
}  // namespace kelvora
