/*
 * Runs the built program in its parse-only mode over a small temporary tree and checks each output
 * line against the library's own filename parser rendered as JSON, so the expected text follows
 * whatever the parser decides. The fixture makes four one-byte files: one whose name holds a byte
 * that is not UTF-8, one text file and one in a subfolder. The cases vary recursion, verbosity and
 * a single named file. Further tests pin the key order and spacing of a line, the handling of the
 * stray byte, the status for a missing input, usage errors and the version and help texts.
 */
#include "kelvora/identification/filename_parser.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/process.h"
#include "kelvora/support/text.h"

#include "fakes/temp_dir.h"
#include "run_kelvora.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;

using testing::kelvora;

// Splits on '\n' with no empty element after a final newline: "a\nb\n" gives {"a", "b"}, while
// "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What one output line must be for a file of this name.
std::string parsed_line(const std::string& name) {
    // The name is decoded lossily before parsing, so the expected line for the file with the stray
    // byte holds the same replacement character the program writes.
    return json_text::cache(to_json(parse_media_filename(text::from_bytes_lossy(name))));
}

class ParseOnly : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        // The 0xff byte makes that name invalid UTF-8, and the file under sub/ is reached only by
        // a recursive scan.
        for (const char* name : {"Show.S01E02.mkv", "bad\xff.S01E01.mkv", "notes.txt", "sub/Movie.2010.1080p.mkv"}) {
            fs::create_directories((root_ / name).parent_path());
            std::ofstream(root_ / name) << "x";
        }
    }
    testing::TempDir tmp_;
    fs::path root_;
};

TEST_F(ParseOnly, PrintsOneJsonLinePerFileInScanOrder) {
    struct Case {
        std::vector<std::string> extra;
        std::string input;
        std::vector<std::string> names;
    };
    // Names are listed in the order the program must print them: the two top-level videos, then
    // the one in sub/. notes.txt is left out of folder scans but counts when named directly.
    const Case cases[] = {
        {{}, "", {"Show.S01E02.mkv", "bad\xff.S01E01.mkv", "Movie.2010.1080p.mkv"}},
        {{"--no-recursive"}, "", {"Show.S01E02.mkv", "bad\xff.S01E01.mkv"}},
        {{"--verbose"}, "notes.txt", {"notes.txt"}},  // a named file counts whatever its extension
    };
    for (const auto& c : cases) {
        // An empty input makes root_ / "" end in a separator, which still names the folder itself.
        std::vector<std::string> args{"--parse-only", (root_ / c.input).string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        process::Result r = kelvora(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> expected;
        for (const auto& name : c.names) expected.push_back(parsed_line(name));
        EXPECT_EQ(lines_of(r.out), expected) << c.input;
        // lines_of drops a final newline, so this checks separately that the last line ends with
        // one.
        EXPECT_EQ(r.out.back(), '\n');
    }
}

TEST_F(ParseOnly, LinesAreCompactJsonWithFixedKeysAndLossyNames) {
    process::Result r = kelvora({"--parse-only", root_.string(), "--no-recursive"});
    std::vector<std::string> lines = lines_of(r.out);
    // With --no-recursive only Show.S01E02.mkv and the file with the stray byte remain, in that
    // order.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    json first = json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& item : first.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "show_name", "season", "episodes", "year", "quality", "source",
                                              "codec", "audio", "release_group", "original"}));
    EXPECT_EQ(first["type"], "tv");
    EXPECT_EQ(first["season"], 1);
    EXPECT_EQ(first["episodes"], json::array({2}));
    // Parsing hides spacing, so the raw text is checked as well: one space after each colon and
    // comma.
    EXPECT_NE(lines[0].find("\"season\": 1, \"episodes\": [2]"), std::string::npos) << lines[0];
    // The stray byte arrives as U+FFFD written as itself, never as an escape or a raw byte.
    EXPECT_TRUE(text::is_valid_utf8(r.out));
    EXPECT_NE(lines[1].find("bad\uFFFD"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("\\u"), std::string::npos) << lines[1];
}

// An input that does not exist is a run failure (status 1), not a usage error, and its message
// goes to standard output.
TEST_F(ParseOnly, MissingInputFailsWithStatusOne) {
    std::string missing = (root_ / "nothing here").string();
    process::Result r = kelvora({"--parse-only", missing});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "ERROR: " + missing + " not found\n");
}

// No input, an unknown long option, two inputs and an unknown short option each count as usage
// errors.
TEST(Cli, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--parse-only"},
        {"--bogus"},
        {"--parse-only", "a", "b"},
        {"-x", "."},
    };
    for (const auto& args : cases) {
        process::Result r = kelvora(args);
        EXPECT_EQ(r.exit_code, 2) << args.front();
        EXPECT_FALSE(r.err.empty()) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
    }
}

TEST(Cli, VersionAndHelp) {
    process::Result version = kelvora({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Kelvora 1.0.0\n");

    process::Result help = kelvora({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"Rename media files to Plex naming conventions using TMDb", "Input file or directory",
                             "--parse-only", "--no-recursive", "Don't scan subdirectories", "--verbose"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvora
