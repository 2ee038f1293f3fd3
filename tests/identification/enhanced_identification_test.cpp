/*
 * Exercises how a media file is identified: from its folder names alone, from the container's
 * title tag read in-process or by running ffprobe, and through _enhanced_parse, which weighs the
 * title tag, an OpenSubtitles hash lookup, the file name and the folders. Every test works in a
 * fresh temporary tree, fakes ffprobe by writing shell scripts into a folder placed on PATH, and
 * points the OpenSubtitles API root at a local fake HTTP server under a fake clock. Tests that
 * need real media create it with ffmpeg and skip when ffmpeg or the in-process tag reader is
 * missing.
 */
#include "kelvora/identification/enhanced_identification.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"
#include "kelvora/identification/filename_parser.h"
#include "kelvora/services/opensubtitles.h"
#include "kelvora/support/json_text.h"
#include "kelvora/support/media_tags.h"
#include "kelvora/support/process.h"
#include "kelvora/support/text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::LogCapture;
using testing::Reply;
using testing::ScopedEnv;

// Fixture giving each test its own temporary folder as root_, with helpers that create files and
// executable scripts below it.
class Tree : public ::testing::Test {
protected:
    // root_ is initialized from tmp_, which works because tmp_ is declared first and so is
    // constructed before root_.
    Tree() : root_(tmp_.path()) {}
    // A file of `size` bytes (enough for a content hash from 131072 on).
    fs::path touch(const fs::path& relative, std::size_t size = 1) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        // The file is filled with 'x' bytes, so it holds no real container and therefore no title
        // tag.
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    }
    // Writes an executable shell script named `name` into `folder`.
    static void script(const fs::path& folder, const std::string& name, const std::string& body) {
        fs::create_directories(folder);
        std::ofstream(folder / name) << "#!/bin/sh\n" << body << "\n";
        // owner_all grants read, write and execute to the owner, which lets a PATH lookup run the
        // script through its #! line.
        fs::permissions(folder / name, fs::perms::owner_all);
    }

    testing::TempDir tmp_;
    fs::path root_;
};

// What the file name alone says, with the fields that identification fills in afterwards.
ParsedMedia from_name(const std::string& name, const fs::path& path) {
    // The record starts from parse_media_filename on the bare name with only _path added, so tests
    // overwrite exactly the fields they expect identification to change.
    ParsedMedia m = parse_media_filename(name);
    m._path = path;
    return m;
}

// -------------------------------------------------------------------------------------------------
// Folders

using ParseFromFolder = Tree;

TEST_F(ParseFromFolder, SeasonFolderAndShowFolderOrTheFilesOwnFolder) {
    struct Case {
        const char* file;
        std::optional<FolderParse> expected;
    };
    // Each case maps a path below root_ to the expected FolderParse, written as show name, season,
    // {} and year; std::nullopt means only generic or unusable folders were found.
    const std::vector<Case> cases = {
        {"Show (2008)/Season 01/S01E01.mkv", FolderParse{"Show", 1, {}, 2008}},
        {"Show/season3/x.mkv", FolderParse{"Show", 3, {}, std::nullopt}},
        {"Show/S02/x.mkv", FolderParse{"Show", 2, {}, std::nullopt}},
        {"Show/s1/x.mkv", FolderParse{"Show", 1, {}, std::nullopt}},
        {"Show.Name.[2019]/Season 10/x.mkv", FolderParse{"Show Name", 10, {}, 2019}},
        // The nearest season folder decides, however deep the file lies below it.
        {"Show/Season 2/Extras/clip.mkv", FolderParse{"Show", 2, {}, std::nullopt}},
        {"Old/Season 1/New Show/Season 4/x.mkv", FolderParse{"New Show", 4, {}, std::nullopt}},
        // A generic folder above a season folder names no show; an empty show name is still an answer.
        {"TV/Season 04/x.mkv", FolderParse{"", 4, {}, std::nullopt}},
        {"Library/Downloads/Season 2/x.mkv", FolderParse{"", 2, {}, std::nullopt}},
        {"Library/complete/Season 2/x.mkv", FolderParse{"", 2, {}, std::nullopt}},
        {"(2010)/Season 1/x.mkv", FolderParse{"", 1, {}, 2010}},
        // No season folder: the folder holding the file.
        {"My Show (2015)/x.mkv", FolderParse{"My Show", std::nullopt, {}, 2015}},
        // Other spellings of a season folder name no show: the folder above them does.
        {"Show/Specials/x.mkv", FolderParse{"Show", std::nullopt, {}, std::nullopt}},
        {"Show (2001)/Season 1 (2008)/x.mkv", FolderParse{"Show", std::nullopt, {}, 2001}},
        {"Show/S 02/x.mkv", FolderParse{"Show", std::nullopt, {}, std::nullopt}},
        {"Show/Season 123/x.mkv", FolderParse{"Show", std::nullopt, {}, std::nullopt}},
        {"Show/Staffel 3/x.mkv", FolderParse{"Show", std::nullopt, {}, std::nullopt}},
        {"TV Shows/Extras/x.mkv", std::nullopt},
        {"Library/TV Shows/x.mkv", std::nullopt},
        {"Library/videos/x.mkv", std::nullopt},
        {"Library/MEDIA/x.mkv", std::nullopt},
        {"Library/movies/x.mkv", std::nullopt},
        {"Library/Downloads/x.mkv", std::nullopt},
        {"Library/Series/x.mkv", std::nullopt},
        {"Library/Complete/x.mkv", std::nullopt},
        {"Library/(2011)/x.mkv", std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case's path, since all cases share one test body.
        SCOPED_TRACE(c.file);
        EXPECT_EQ(_parse_from_folder(touch(c.file)), c.expected);
    }
}

TEST_F(ParseFromFolder, ResolvesRelativePathsAndSymbolicLinks) {
    touch("Real Show (1999)/Season 04/x.mkv");
    // The link points straight at the season folder, so a path through it names neither show nor
    // season; only resolving the link reveals "Real Show (1999)" and "Season 04".
    fs::create_directory_symlink(root_ / "Real Show (1999)" / "Season 04", root_ / "link");
    const FolderParse expected{"Real Show", 4, {}, 1999};

    EXPECT_EQ(_parse_from_folder(root_ / "link" / "x.mkv"), expected);

    const fs::path previous = fs::current_path();
    // Changing the process's current folder makes both relative paths resolve from inside the show
    // folder; it is restored before any EXPECT runs, so later tests see the original folder.
    fs::current_path(root_ / "Real Show (1999)");
    const auto relative = _parse_from_folder("Season 04/x.mkv");
    // "../link" climbs to root_ and follows the symlink, reaching the same season folder by a
    // second route.
    const auto through_link = _parse_from_folder("../link/x.mkv");
    fs::current_path(previous);
    EXPECT_EQ(relative, expected);
    EXPECT_EQ(through_link, expected);
}

// -------------------------------------------------------------------------------------------------
// ffprobe

// Puts a folder of stand-in programs first on PATH for the lifetime of the object; `alone` makes
// it the whole PATH (nothing else can be found).
class StandInPath {
public:
    // When alone is false the bin folder is joined in front of the current PATH with ':', so a
    // script named ffprobe there is found before any installed one.
    explicit StandInPath(const fs::path& bin, bool alone = false)
        : path_("PATH", alone ? bin.string() : bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}

private:
    ScopedEnv path_;
};

using ReadMediaTitle = Tree;

// The arguments a stand-in ffprobe received, recorded NUL-separated into `record`.
std::vector<std::string> recorded_args(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // Splits the bytes at each NUL; the script writes a NUL after every argument, so "a\0b\0"
    // yields {"a", "b"} with no empty trailing entry.
    for (std::size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(bytes.substr(start, end - start));
    return args;
}

TEST_F(ReadMediaTitle, FallBackRunsFfprobeWithExactlyItsArgumentsAndNoShell) {
    const fs::path bin = root_ / "bin";
    const fs::path record = root_ / "args";
    // The script writes its arguments NUL-terminated to the record file, overwriting it on each
    // run, then prints JSON with a fixed title.
    script(bin, "ffprobe",
           "printf '%s\\0' \"$@\" > '" + record.string() +
               "'\n"
               R"(printf '%s' '{"format": {"tags": {"title": "Show.Name.S01E02"}}}')");
    StandInPath path(bin);
    const std::vector<std::string> options = {"-v",   "quiet",         "-print_format",
                                              "json", "-show_entries", "format_tags=title"};

    // The name is full of shell syntax: quotes, command substitutions, ';' and '&'. If it were
    // passed through a shell, the touch commands would run.
    const fs::path file = touch("it's $(touch pwned) `touch pwned` ; & \"x\".mkv");
    EXPECT_EQ(detail::read_media_title_ffprobe(file, 10), "Show.Name.S01E02");
    std::vector<std::string> expected = options;
    expected.push_back(file.string());
    // The path must arrive as one argument, byte for byte, after the six fixed options.
    EXPECT_EQ(recorded_args(record), expected);
    EXPECT_FALSE(fs::exists(root_ / "pwned"));

    // Relative names that ffprobe would read as an option or a protocol are made explicit.
    touch("-i.mkv");
    touch("http:x.mkv");
    touch("plain.mkv");
    const fs::path previous = fs::current_path();
    // Running from root_ lets the bare names be passed as relative paths.
    fs::current_path(root_);
    std::vector<std::vector<std::string>> seen;
    for (const char* name : {"-i.mkv", "http:x.mkv", "plain.mkv"}) {
        detail::read_media_title_ffprobe(name, 10);
        seen.push_back(recorded_args(record));
    }
    fs::current_path(previous);
    // A name starting with '-' or holding ':' gets a "./" prefix; "plain.mkv" is passed unchanged.
    const std::vector<std::string> passed = {"./-i.mkv", "./http:x.mkv", "plain.mkv"};
    for (std::size_t i = 0; i < passed.size(); ++i) {
        expected = options;
        expected.push_back(passed[i]);
        EXPECT_EQ(seen[i], expected);
    }
}

TEST_F(ReadMediaTitle, NeverRunsFfprobeOnAnythingButARegularFile) {
    const fs::path bin = root_ / "bin";
    const fs::path record = root_ / "args";
    // This script appends with >> rather than overwriting, so a run on any of the five paths would
    // leave the record file behind.
    script(bin, "ffprobe",
           "printf '%s\\0' \"$@\" >> '" + record.string() +
               "'\n"
               R"(printf '%s' '{"format": {"tags": {"title": "Show.Name.S01E02"}}}')");
    StandInPath path(bin);

    // mkfifo makes a named pipe; with no writer, opening it for reading would wait.
    ASSERT_EQ(::mkfifo((root_ / "x.S01E02.mkv").c_str(), 0644), 0);
    fs::create_symlink(root_ / "x.S01E02.mkv", root_ / "to_fifo.mkv");
    fs::create_symlink("/dev/null", root_ / "device.mkv");
    fs::create_directories(root_ / "folder.mkv");
    for (const char* name : {"x.S01E02.mkv", "to_fifo.mkv", "device.mkv", "folder.mkv", "missing.mkv"}) {
        EXPECT_EQ(_read_media_title(root_ / name), std::nullopt) << name;
    }
    // The record file exists only if the script ran, so its absence shows ffprobe was started for
    // none of the five paths.
    EXPECT_FALSE(fs::exists(record)) << "ffprobe ran on a special file";

    // A link to a regular file is read through: in-process when the library loads (this empty file
    // holds no title), else by ffprobe.
    touch("real.mkv");
    fs::create_symlink(root_ / "real.mkv", root_ / "to_real.mkv");
    // Which branch runs depends on whether the in-process reader can be loaded on this machine.
    if (media_tags::available()) {
        EXPECT_EQ(_read_media_title(root_ / "to_real.mkv"), std::nullopt);
    } else {
        EXPECT_EQ(_read_media_title(root_ / "to_real.mkv"), "Show.Name.S01E02");
    }
}

TEST_F(ReadMediaTitle, FallBackTakesOnlyAZeroExitWithANonBlankTextTitle) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> expected;
        // Seconds allowed for ffprobe; only the hanging case lowers it, so that case ends after
        // about 0.3 s.
        double limit = 5.0;
    };
    const std::vector<Case> cases = {
        {"title stripped", R"(printf '%s' '{"format": {"tags": {"title": "  Show.Name.S02E05 \n "}}}')",
         "Show.Name.S02E05"},
        {"noise on standard error",
         "echo 'warning' >&2\n"
         R"(printf '%s' '{"format": {"tags": {"title": "T"}}}')",
         "T"},
        {"non-zero exit", R"(printf '%s' '{"format": {"tags": {"title": "T"}}}'; exit 1)", std::nullopt},
        {"not JSON", "echo 'Invalid data found when processing input'", std::nullopt},
        {"no output", "true", std::nullopt},
        {"no tags", R"(printf '%s' '{"format": {}}')", std::nullopt},
        {"no format", R"(printf '%s' '{}')", std::nullopt},
        {"title not text", R"(printf '%s' '{"format": {"tags": {"title": 5}}}')", std::nullopt},
        {"blank title", R"(printf '%s' '{"format": {"tags": {"title": " \t "}}}')", std::nullopt},
        {"tags not an object", R"(printf '%s' '{"format": {"tags": ["title"]}}')", std::nullopt},
        // Would answer after 30 s: killed at the limit, so no title.
        {"hangs past the limit",
         "sleep 30\n"
         R"(printf '%s' '{"format": {"tags": {"title": "Late"}}}')",
         std::nullopt, 0.3},
    };
    // One ordinary file serves every case, since only the script's output differs.
    const fs::path file = touch("video.mkv");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, bin0, bin1 and so on, holding a freshly written script.
        const fs::path bin = root_ / ("bin" + std::to_string(i));
        script(bin, "ffprobe", c.body);
        StandInPath path(bin);
        // StandInPath lives for one iteration only, so PATH returns to its earlier value before
        // the next case.
        EXPECT_EQ(detail::read_media_title_ffprobe(file, c.limit), c.expected);
    }
}

// True when ffmpeg can be started and its -version run succeeds within 20 seconds.
bool have_ffmpeg() { return process::run({"ffmpeg", "-version"}, 20).ok(); }

// A tiny real Matroska file, with a title tag unless `title` is empty.
void make_mkv(const fs::path& file, const std::string& title) {
    // lavfi's color source generates a 16x16 black picture lasting 0.1 s, so no input file is
    // needed.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.1"};
    if (!title.empty()) {
        argv.push_back("-metadata");
        argv.push_back("title=" + title);
    }
    // -y makes ffmpeg overwrite an existing output instead of stopping to ask.
    argv.push_back("-y");
    argv.push_back(file.string());
    fs::create_directories(file.parent_path());
    const auto r = process::run(argv, 60);
    // A failing ASSERT here returns from make_mkv only; the calling test carries on.
    ASSERT_TRUE(r.ok()) << r.error << r.err;
}

TEST_F(ReadMediaTitle, ReadsTheTitleTagOfARealFile) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    make_mkv(root_ / "titled.mkv", "  Show.Name.S02E05  ");
    make_mkv(root_ / "untitled.mkv", "");
    // The two spaces on each side of the tag are stripped; a file without a tag and 4096 bytes of
    // 'x' both give no title.
    EXPECT_EQ(_read_media_title(root_ / "titled.mkv"), "Show.Name.S02E05");
    EXPECT_EQ(_read_media_title(root_ / "untitled.mkv"), std::nullopt);
    EXPECT_EQ(_read_media_title(touch("junk.mkv", 4096)), std::nullopt);
}

// Real files of each common container, read in-process and by ffprobe: the titles must agree,
// and be the ones written.
TEST_F(ReadMediaTitle, InProcessTitlesEqualFfprobeOnRealFiles) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (!media_tags::available()) GTEST_SKIP() << "libavformat cannot be loaded";
    struct Format {
        const char* ext;
        std::vector<std::string> codec;
    };
    // Each container is paired with a video codec it accepts; the pair is inserted straight into
    // the ffmpeg command.
    const std::vector<Format> formats = {
        {"mkv", {"-c:v", "mpeg4"}},   {"mp4", {"-c:v", "mpeg4"}},     {"avi", {"-c:v", "mpeg4"}},
        {"webm", {"-c:v", "libvpx"}}, {"ts", {"-c:v", "mpeg2video"}},
    };
    struct Title {
        const char* what;
        std::optional<std::string> written;  // null: no -metadata option at all
    };
    // "empty" writes "title=" with nothing after it, while "none" passes no -metadata option; both
    // must give no title.
    const std::vector<Title> titles = {
        {"plain", "Show.Name.S02E05"},
        {"accents", "Amélie.Poulain.S01E02 – Café"},
        {"cjk", "進撃の巨人 S01E01"},
        {"padded", "  Show S01E01  "},
        {"empty", ""},
        {"none", std::nullopt},
    };
    std::size_t agreed_with_a_title = 0;
    for (const Format& f : formats) {
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const Title& t = titles[i];
            SCOPED_TRACE(std::string(f.ext) + " " + t.what);
            // Files go into one folder per container and are named by the title's index, e.g.
            // root_/webm/2.webm for the cjk title.
            const fs::path file = root_ / f.ext / (std::to_string(i) + "." + f.ext);
            fs::create_directories(file.parent_path());
            std::vector<std::string> argv = {
                "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2"};
            argv.insert(argv.end(), f.codec.begin(), f.codec.end());
            if (t.written) {
                argv.push_back("-metadata");
                argv.push_back("title=" + *t.written);
            }
            argv.push_back("-y");
            argv.push_back(file.string());
            const auto made = process::run(argv, 60);
            ASSERT_TRUE(made.ok()) << made.err;

            const auto by_ffprobe = detail::read_media_title_ffprobe(file, 10);
            const auto in_process = _read_media_title(file);
            // Agreement is required for every combination, including containers that drop the
            // title, where both readers must answer nullopt.
            EXPECT_EQ(in_process, by_ffprobe);
            if (in_process) ++agreed_with_a_title;
            // Where the container keeps a title at all, it is the one written.
            if (in_process && t.written) {
                // For the padded case, "  Show S01E01  " must come back as "Show S01E01".
                EXPECT_EQ(*in_process, std::string(text::strip_space(*t.written)));
            }
        }
    }
    // Matroska, MP4, AVI and WebM keep the four non-blank titles.
    EXPECT_GE(agreed_with_a_title, 16u);

    // A truncated file and a file that is not media.
    std::string bytes;
    {
        // root_/mkv/0.mkv is the Matroska file with the plain title, reused as the source of
        // truncated copies.
        std::ifstream in(root_ / "mkv" / "0.mkv", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Copies are cut to half the size and to just 64 bytes; only agreement of the two readers is
    // checked, not any particular result.
    for (std::size_t keep : {bytes.size() / 2, std::size_t{64}}) {
        const fs::path cut = root_ / ("cut" + std::to_string(keep) + ".mkv");
        std::ofstream(cut, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(keep));
        EXPECT_EQ(_read_media_title(cut), detail::read_media_title_ffprobe(cut, 10)) << keep;
    }
    const fs::path text_file = root_ / "notes.mkv";
    std::ofstream(text_file) << "This is not a video.\n";
    EXPECT_EQ(_read_media_title(text_file), std::nullopt);
    EXPECT_EQ(detail::read_media_title_ffprobe(text_file, 10), std::nullopt);
}

TEST_F(ReadMediaTitle, OnlyRegularFilesAreRead) {
    // A pipe with no writer would block a reader until the limit; a folder holds no container.
    const fs::path fifo = root_ / "pipe.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(root_ / "folder.mkv");
    // A 30-second limit is passed, so if the pipe were opened the call could wait up to that long.
    EXPECT_EQ(_read_media_title(fifo, 30), std::nullopt);
    EXPECT_EQ(_read_media_title(root_ / "folder.mkv"), std::nullopt);
    EXPECT_EQ(_read_media_title(root_ / "missing.mkv"), std::nullopt);
}

// -------------------------------------------------------------------------------------------------
// The whole identification

class EnhancedParse : public Tree {
protected:
    // Each test starts with no API key and reset request spacing, so a key or request timing from
    // an earlier test cannot carry over.
    void SetUp() override {
        set_opensubtitles_api_key("");
        detail::reset_opensubtitles_spacing();
    }
    void TearDown() override { set_opensubtitles_api_key(""); }

    FakeHttpServer server;
    // server is declared before root, so it already exists when its root() builds the API address
    // the code under test will call.
    ScopedEnv root{"KELVORA_OPENSUBTITLES_API_ROOT", server.root() + "/api/v1"};
    testing::ScopedFakeClock fake_clock;
};

struct FolderCase {
    const char* file;
    // Expected changes to the file-name record; `source` absent = decided by the file name.
    std::string type;
    // Each field replaces the one in the file-name record outright, so std::nullopt expects no
    // value at all.
    std::optional<std::string> show;
    std::optional<int> season;
    std::vector<int> episodes;
    std::optional<int> year;
    std::optional<std::string> source;
};

TEST_F(EnhancedParse, FileNameThenFoldersWithoutHashOrTitle) {
    // No key, and no ffprobe: the file name and the folders are all there is.
    const fs::path empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    // With PATH holding only an empty folder, no ffprobe can be found, and with no key no hash
    // lookup is made.
    StandInPath path(empty_bin, /*alone=*/true);

    const std::vector<FolderCase> cases = {
        {"Show (2008)/Season 01/S01E01.mkv", "tv", "Show", 1, {1}, 2008, "folder"},
        // Bare episode stems: the folder names the show ("05" is no show name).
        {"Show Name/Season 02/05.mkv", "tv", "Show Name", 2, {5}, std::nullopt, "folder"},
        {"Show/Season 3/Episode 7.mkv", "tv", "Show", 3, {7}, std::nullopt, "folder"},
        {"Show/Season 3/episode07.mkv", "tv", "Show", 3, {7}, std::nullopt, "folder"},
        {"Show/Season 3/ 012 .mkv", "tv", "Show", 3, {12}, std::nullopt, "folder"},
        // A movie-like name inside a show folder becomes TV; its own year stays.
        {"Other Show/Some Movie 2010.mkv", "tv", "Other Show", std::nullopt, {}, 2010, "folder"},
        // A complete name decides; the show folder lends only its year, and only to a name
        // without one that names the same show.
        {"Great Show (2019)/Season 05/Great.Show.S01E02.mkv", "tv", "Great Show", 1, {2}, 2019, std::nullopt},
        {"Show (2012)/Season 01/Show - S01E01 - Title.mkv", "tv", "Show", 1, {1}, 2012, std::nullopt},
        {"Other Name (2019)/Season 01/Great.Show.S01E02.mkv", "tv", "Great Show", 1, {2}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = touch(c.file);
        // The expected record starts from what the name alone parses to and then takes the case's
        // fields, so every field a case leaves alone must match the file name's.
        ParsedMedia expected = from_name(file.filename().string(), file);
        expected.type = *parse_media_type(c.type);
        expected.show_name = c.show;
        expected.season = c.season;
        expected.episodes = c.episodes;
        expected.year = c.year;
        // parse_identification_source turns "folder" into the enum; when absent, the name decided
        // and _source stays empty.
        expected._source = c.source ? parse_identification_source(*c.source) : std::nullopt;
        EXPECT_EQ(_enhanced_parse(file), expected);
    }
}

TEST_F(EnhancedParse, GenericFolderLeavesTheFileNameRecord) {
    const fs::path empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    StandInPath path(empty_bin, /*alone=*/true);
    for (const char* file : {"Library/TV Shows/Some Random Clip.mkv", "Library/videos/holiday.mkv",
                             "Library/Downloads/S01E03.mkv", "Library/Downloads/Season 01/S01E01.mkv"}) {
        SCOPED_TRACE(file);
        LogCapture log;
        const fs::path p = touch(file);
        // Even the Season 01 case, whose folder yields season 1 with an empty show name, leaves
        // the file-name record unchanged and logs nothing.
        EXPECT_EQ(_enhanced_parse(p), from_name(p.filename().string(), p));
        EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
}

TEST_F(EnhancedParse, LogsTheFolderSourceAndKeepsNonUtf8PathsAsBytes) {
    const fs::path empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    StandInPath path(empty_bin, /*alone=*/true);
    // The \xe9 byte is not valid UTF-8 on its own: _path keeps it as raw bytes, while the show
    // name and the log line show U+FFFD in its place.
    const fs::path file = touch("Caf\xe9 Show/Season 02/05.mkv");
    LogCapture log;
    const ParsedMedia m = _enhanced_parse(file);
    EXPECT_EQ(m._path, file);
    EXPECT_EQ(m.show_name, "Caf\uFFFD Show");
    EXPECT_EQ(m.season, 2);
    EXPECT_EQ(m.episodes, std::vector<int>{5});
    // The log line gives the source, the file name, an arrow and the show name that decided.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Identified from folder: 05.mkv \u2192 Caf\uFFFD Show"});
}

TEST_F(EnhancedParse, TitleTagBeatsFileNameAndFoldersWhenItIsACompleteEpisode) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const fs::path titled = root_ / "Misc" / "video.mkv";
    make_mkv(titled, "Show.Name.S02E05");
    const fs::path movie_titled = root_ / "Show" / "Season 01" / "05.mkv";
    // "Some Movie" names no season or episode, so this tag must be passed over.
    make_mkv(movie_titled, "Some Movie");
    // The tag is read before the name is trusted, even when the name is complete.
    const fs::path named = root_ / "Misc" / "Other.Show.S07E01.mkv";
    make_mkv(named, "Show.Name.S02E05");

    LogCapture log;
    // The expected record is the tag parsed as if it were a file name, with only _path and _source
    // added.
    ParsedMedia expected = parse_media_filename("Show.Name.S02E05");
    expected._path = titled;
    expected._source = IdentificationSource::metadata;
    const ParsedMedia m = _enhanced_parse(titled);
    EXPECT_EQ(m, expected);
    EXPECT_EQ(m.show_name, "Show Name");
    EXPECT_EQ(m.season, 2);
    EXPECT_EQ(m.episodes, std::vector<int>{5});
    expected._path = named;
    // The same record is expected for a file whose own name is a complete but different episode:
    // the tag was read first and won.
    EXPECT_EQ(_enhanced_parse(named), expected);

    // A tag that is not a complete episode is ignored: the folders decide.
    const ParsedMedia f = _enhanced_parse(movie_titled);
    // The source is folder, with show and season from the folders and episode 5 from the bare
    // stem.
    EXPECT_EQ(f._source, IdentificationSource::folder);
    EXPECT_EQ(f.show_name, "Show");
    EXPECT_EQ(f.season, 1);
    EXPECT_EQ(f.episodes, std::vector<int>{5});

    // One log line per call, in call order, each naming the file and the tag or show that decided.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Identified from metadata: video.mkv \u2192 Show.Name.S02E05",
                                        "Identified from metadata: Other.Show.S07E01.mkv \u2192 Show.Name.S02E05",
                                        "Identified from folder: 05.mkv \u2192 Show"}));
}

json episode_answer(const json& details) {
    // Builds {"data": [{"attributes": {"feature_details": details}}]}, the shape the fake server
    // returns for a single subtitle match.
    return json{{"data", json::array({{{"attributes", {{"feature_details", details}}}}})}};
}

TEST_F(EnhancedParse, HashAnswerFillsTheGapsAndItsShowNameWins) {
    // A non-empty key makes _enhanced_parse query the fake OpenSubtitles server for files large
    // enough to hash.
    set_opensubtitles_api_key("key-for-tests");
    const json doctor_who = {{"feature_type", "Episode"},
                             {"parent_title", "Doctor Who (2005)"},
                             {"season_number", 1},
                             {"episode_number", 1},
                             {"parent_tmdb_id", 57243},
                             {"parent_imdb_id", 436992},
                             {"title", "Rose"}};
    // sparse has a null season, no episode number, tmdb id 0 and an empty imdb id; each comes back
    // as std::nullopt, and the log prints them as None.
    const json sparse = {{"feature_type", "Episode"},
                         {"parent_title", "Arrow"},
                         {"season_number", nullptr},
                         {"parent_tmdb_id", 0},
                         {"parent_imdb_id", ""}};
    const json other = {{"feature_type", "Episode"},
                        {"parent_title", "Other Name"},
                        {"season_number", 5},
                        {"episode_number", 9},
                        {"parent_imdb_id", "tt0000042"}};

    struct Case {
        const char* file;
        json answer;
        std::optional<int> year, season;
        std::vector<int> episodes;
        std::string show;
        std::optional<long long> tmdb_id;
        std::optional<std::string> imdb_id;
        std::string log_line;
    };
    // Doctor.Who.S01E04 trace: the hash says S1E1, but the name's episode 4 is kept. The show
    // "Doctor Who (2005)" and the year 2005 come from the hash, the numeric imdb id 436992 becomes
    // "tt0436992", and the log line prints the hash's own numbers.
    const std::vector<Case> cases = {
        {"Downloads/Doctor.Who.S01E04.mkv",
         doctor_who,
         2005,
         1,
         {4},
         "Doctor Who (2005)",
         57243,
         "tt0436992",
         "Identified from hash: Doctor.Who.S01E04.mkv \u2192 Doctor Who (2005) S1E[1]"},
        {"Downloads/random.mkv",
         sparse,
         std::nullopt,
         std::nullopt,
         {},
         "Arrow",
         std::nullopt,
         std::nullopt,
         "Identified from hash: random.mkv \u2192 Arrow SNoneE[None]"},
        // The hash decides before the folders are looked at.
        {"Show (2010)/Season 03/Show.S03E07.mkv",
         other,
         std::nullopt,
         3,
         {7},
         "Other Name",
         std::nullopt,
         "tt0000042",
         "Identified from hash: Show.S03E07.mkv \u2192 Other Name S5E[9]"},
        {"Downloads/x.mkv",
         doctor_who,
         2005,
         1,
         {1},
         "Doctor Who (2005)",
         57243,
         "tt0436992",
         "Identified from hash: x.mkv \u2192 Doctor Who (2005) S1E[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Routes are cleared for each case, so only this case's answer is served.
        server.reset_routes();
        server.on("/api/v1/subtitles", Reply{200, episode_answer(c.answer).dump(), {}, false});
        // 131072 bytes is the size from which a file gets a content hash, so a lookup is made.
        const fs::path file = touch(c.file, 131072);
        // In the Show (2010) case, the hash's "Other Name" replaces the name's show, season 3 and
        // episode 7 from the name stay although the hash says 5 and 9, and the folder's 2010 is
        // not applied; x.mkv, with nothing in its name, takes S1E1 from the hash.
        ParsedMedia expected = from_name(file.filename().string(), file);
        expected.type = MediaType::tv;
        expected.show_name = c.show;
        expected.year = c.year;
        expected.season = c.season;
        expected.episodes = c.episodes;
        expected._hash_tmdb_id = c.tmdb_id;
        expected._hash_imdb_id = c.imdb_id;
        // The type is forced to tv, and _hash_tmdb_id and _hash_imdb_id carry the ids, whatever
        // the name parsed to.
        expected._source = IdentificationSource::hash;
        LogCapture log;
        EXPECT_EQ(_enhanced_parse(file), expected);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.log_line});
    }
}

TEST_F(EnhancedParse, HashAnswersWithoutAShowNameAreIgnored) {
    set_opensubtitles_api_key("key-for-tests");
    const fs::path empty_bin = root_ / "empty-bin";
    fs::create_directories(empty_bin);
    StandInPath path(empty_bin, /*alone=*/true);
    // untitled has no parent_title, and movie is a Movie feature with no parent_title either;
    // neither names a show, so both answers are dropped and the folders decide.
    const json untitled = {{"feature_type", "Episode"}, {"season_number", 9}, {"episode_number", 9}};
    const json movie = {{"feature_type", "Movie"}, {"title", "Man of Steel"}, {"year", 2013}};
    for (const json& answer : {untitled, movie}) {
        SCOPED_TRACE(answer.dump());
        server.reset_routes();
        server.on("/api/v1/subtitles", Reply{200, episode_answer(answer).dump(), {}, false});
        // touch rewrites the same path each time with the same 'x' bytes, so both iterations hash
        // an identical file.
        const ParsedMedia m = _enhanced_parse(touch("Show (2008)/Season 01/S01E01.mkv", 131072));
        EXPECT_EQ(m._source, IdentificationSource::folder);
        EXPECT_EQ(m.show_name, "Show");
        EXPECT_EQ(m.season, 1);
        EXPECT_EQ(m.episodes, std::vector<int>{1});
    }
    // Two requests show the server was asked once per file; the answers were received and then
    // rejected, not skipped.
    EXPECT_EQ(server.count("/api/v1/subtitles"), 2u);
}

}  // namespace
}  // namespace kelvora
