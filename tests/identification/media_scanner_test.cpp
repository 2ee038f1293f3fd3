/*
 * Exercises the media scanner and subtitle pairing on real temporary folders. ScannerTree creates
 * files under a temp dir, and ScanMediaFiles builds a fixed tree with symlinks, odd bytes and a
 * folder named like a video. Those tests pin the component-wise byte order, the recursive and flat
 * modes, paths kept as given, and empty results for anything but a folder. The permission test
 * drops root in a forked child and reads back its results over a pipe. The subtitle tests pin
 * which neighbours pair with a video and what language suffix is kept.
 */
#include "kelvora/identification/media_scanner.h"

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

class ScannerTree : public ::testing::Test {
protected:
    void SetUp() override { root_ = tmp_.path(); }
    // Gives "locked" its permissions back so the temp dir can be removed. The error_code overload
    // keeps this from throwing in the tests that never create that folder.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    }
    // Creates any missing parents and writes one byte, so the result is a regular non-empty file.
    // It returns the full path.
    fs::path touch(const fs::path& relative) {
        fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p;
    }
    // Prefixes each name with base in the order given, so expectation lists must already be in the
    // scanner's sort order.
    static Paths under(const fs::path& base, const std::vector<std::string>& names) {
        Paths out;
        for (const auto& n : names) out.push_back(base / n);
        return out;
    }

    testing::TempDir tmp_;
    fs::path root_;
};

// The folder used by the scan tests:
//   a.mp4 b.MKV Z.avi notes.txt .mkv a-b.mkv bad~.mkv bad\xff.mkv
//   a/c.mkv  x/c.avi  x/deeper/d.webm  folder.mkv/e.ts
//   file_link.mp4 -> a.mp4, link_dir -> x, linked.mkv -> x
class ScanMediaFiles : public ScannerTree {
protected:
    // From the expectations below: directory symlinks are not followed, so nothing under link_dir
    // or linked.mkv is listed. A file symlink is listed under its own name. Non-video names and
    // the bare ".mkv" are skipped. The folder "folder.mkv" is entered, not listed.
    void SetUp() override {
        ScannerTree::SetUp();
        dir_ = root_ / "media";
        for (const char* name : {"a.mp4", "b.MKV", "Z.avi", "notes.txt", ".mkv", "a-b.mkv", "bad~.mkv", "bad\xff.mkv",
                                 "a/c.mkv", "x/c.avi", "x/deeper/d.webm", "folder.mkv/e.ts"})
            touch(fs::path("media") / name);
        fs::create_symlink(dir_ / "a.mp4", dir_ / "file_link.mp4");
        fs::create_directory_symlink(dir_ / "x", dir_ / "link_dir");
        fs::create_directory_symlink(dir_ / "x", dir_ / "linked.mkv");
    }
    fs::path dir_;
};

TEST_F(ScanMediaFiles, RecursiveWalkSortsComponentWiseByBytes) {
    // "a/c.mkv" before "a-b.mkv" (component order, not text order); "Z" before "a"; 0xFF last.
    EXPECT_EQ(scan_media_files(dir_),
              under(dir_, {"Z.avi", "a/c.mkv", "a-b.mkv", "a.mp4", "b.MKV", "bad~.mkv", "bad\xff.mkv", "file_link.mp4",
                           "folder.mkv/e.ts", "x/c.avi", "x/deeper/d.webm"}));
}

// Only direct entries are listed: files inside a/, x/ and folder.mkv/ drop out, while
// file_link.mp4 remains.
TEST_F(ScanMediaFiles, NonRecursiveTakesOnlyTheFolderOwnRegularFiles) {
    EXPECT_EQ(scan_media_files(dir_, false),
              under(dir_, {"Z.avi", "a-b.mkv", "a.mp4", "b.MKV", "bad~.mkv", "bad\xff.mkv", "file_link.mp4"}));
}

// The "x/." prefix is kept unnormalised in every result, and a relative input gives relative
// output.
TEST_F(ScanMediaFiles, PathsStayAsGiven) {
    fs::path dotted = dir_ / "x" / ".";
    EXPECT_EQ(scan_media_files(dotted), under(dotted, {"c.avi", "deeper/d.webm"}));

    fs::path previous = fs::current_path();
    // The working directory is restored right after the scans, before any expectation, so later
    // tests run from the original folder.
    fs::current_path(dir_);
    Paths relative = scan_media_files("x");
    Paths here = scan_media_files(".", false);
    fs::current_path(previous);
    EXPECT_EQ(relative, (Paths{"x/c.avi", "x/deeper/d.webm"}));
    // A scan of "." keeps the leading "./" on each entry.
    EXPECT_EQ(here.front(), fs::path("./Z.avi"));
}

TEST_F(ScanMediaFiles, AnythingButAnExistingFolderGivesNothing) {
    // Covers a missing path, a regular file and an empty path, each in both the recursive and the
    // flat mode.
    for (const fs::path& p : {dir_ / "missing", dir_ / "a.mp4", fs::path()}) {
        EXPECT_TRUE(scan_media_files(p).empty()) << p;
        EXPECT_TRUE(scan_media_files(p, false).empty()) << p;
    }
}

// What a scan found, and the warning lines it logged.
struct ScanOutcome {
    std::vector<std::string> paths;
    std::vector<std::string> warnings;
};

// Logs are captured only while logs is alive, so the scan must run inside this scope. The 9 in
// substr is the length of the "warning: " prefix.
ScanOutcome scan_and_log(const fs::path& dir) {
    ScanOutcome out;
    testing::LogCapture logs;
    for (const auto& p : scan_media_files(dir)) out.paths.push_back(p.native());
    for (const auto& line : logs.lines())
        if (line.starts_with("warning: ")) out.warnings.push_back(line.substr(9));
    return out;
}

// Scans as a user that file permissions apply to: as root, in a child process that has dropped
// to the user "nobody" (root reads every folder). The child sends back "P {path}" and
// "W {warning}" lines.
ScanOutcome scan_without_root(const fs::path& dir) {
    // Without root, file permissions already apply, so the scan runs in this process.
    if (::geteuid() != 0) return scan_and_log(dir);
    int fds[2];
    // Failures come back as a bogus path so that the caller's path comparison fails with a visible
    // message.
    if (::pipe(fds) != 0) return {{"pipe failed"}, {}};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group is dropped before the user, because after setuid the process could no longer
        // change its group. A failure exits with 3 and surfaces as "child failed".
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ScanOutcome found = scan_and_log(dir);
        std::string text;
        for (const auto& p : found.paths) text += "P " + p + "\n";
        for (const auto& w : found.warnings) text += "W " + w + "\n";
        // A single write must carry all of the text; a short write exits with 4.
        bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // read returns 0 only after the child exits, since the parent closed its own write end just
    // above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any signal or non-zero exit replaces the results with one marker path.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {{"child failed"}, {}};
    ScanOutcome out;
    // The two-character prefix of each line selects the target list and is stripped off.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        (line.starts_with("P ") ? out.paths : out.warnings).push_back(line.substr(2));
    }
    return out;
}

TEST_F(ScannerTree, UnreadableFoldersArePassedOverAndNamed) {
    touch("top.mkv");
    touch("locked/hidden.mkv");
    touch("open/seen.mkv");
    // The root is opened to others so the "nobody" child can enter it, while "locked" gets no
    // permissions at all.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root_ / "locked", fs::perms::none);
    ScanOutcome scan = scan_without_root(root_);
    // hidden.mkv is missing, and the scan goes on to the folders after "locked". The warning
    // carries the folder path and the system error text.
    EXPECT_EQ(scan.paths, (std::vector<std::string>{root_ / "open/seen.mkv", root_ / "top.mkv"}));
    EXPECT_EQ(scan.warnings,
              (std::vector<std::string>{"Cannot read folder " + (root_ / "locked").string() + ": Permission denied"}));

    // The folder handed in, unreadable itself: nothing, and a line that names it.
    ScanOutcome top = scan_without_root(root_ / "locked");
    EXPECT_TRUE(top.paths.empty());
    EXPECT_EQ(top.warnings,
              (std::vector<std::string>{"Cannot read folder " + (root_ / "locked").string() + ": Permission denied"}));
}

// FIFOs, a link to a FIFO, a dangling link and a link to a device are all excluded. Only regular
// files and the link to one remain, in both modes.
TEST_F(ScannerTree, OnlyRegularFilesAndLinksToThemAreListed) {
    touch("real.S01E01.mkv");
    touch("deep/real.S01E03.mkv");
    ASSERT_EQ(::mkfifo((root_ / "x.S01E02.mkv").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((root_ / "deep/pipe.S01E04.mkv").c_str(), 0644), 0);
    fs::create_symlink(root_ / "x.S01E02.mkv", root_ / "to_fifo.mkv");
    fs::create_symlink(root_ / "missing.mkv", root_ / "dangling.mkv");
    fs::create_symlink(root_ / "real.S01E01.mkv", root_ / "to_real.mkv");
    fs::create_symlink("/dev/null", root_ / "device.mkv");

    EXPECT_EQ(scan_media_files(root_), under(root_, {"deep/real.S01E03.mkv", "real.S01E01.mkv", "to_real.mkv"}));
    EXPECT_EQ(scan_media_files(root_, false), under(root_, {"real.S01E01.mkv", "to_real.mkv"}));
}

// Subtitles beside "Show.S01E01.mkv" (plain/) and beside "Show.S01E01.720p.mkv" (tagged/).
class SubtitlePairing : public ScannerTree {};

// Matching ignores case and requires the whole video stem, so E011 and E02 are rejected.
// Subfolders are not searched, and .nfo does not count as a subtitle. When the video stem carries
// an extra tag such as 720p, only tag-like remainders such as SDH, cc, pt-BR and es-419 pair, not
// "english", "x1" or "e". Results are sorted by bytes, so uppercase "SDH" sorts before "cc".
TEST_F(SubtitlePairing, PairsSubtitlesOfTheVideoOnly) {
    struct Case {
        std::string video;
        std::vector<std::string> present;
        std::vector<std::string> paired;
    };
    const Case cases[] = {
        {"plain/Show.S01E01.mkv",
         {"Show.S01E01.srt", "show.s01e01.EN.srt", "Show.S01E01.en.forced.ass", "Show.S01E01.nfo", "Show.S01E02.srt",
          "Show.S01E011.srt", "Show.S01E01.extras/Show.S01E01.srt", "Show.S01E01.sup/inner", "Other.srt"},
         {"Show.S01E01.en.forced.ass", "Show.S01E01.srt", "show.s01e01.EN.srt"}},
        {"tagged/Show.S01E01.720p.mkv",
         {"Show.S01E01.srt", "Show.S01E01.en.srt", "Show.S01E01.pt-BR.srt", "Show.S01E01.es-419.vtt",
          "Show.S01E01.SDH.srt", "Show.S01E01.forced.sub", "Show.S01E01.cc.ssa", "Show.S01E02.srt",
          "Show.S01E02.en.srt", "Show.S01E01.english.srt", "Show.S01E01.x1.srt", "Show.S01E01.e.srt",
          "Show.S01E01.720p.en.srt"},
         {"Show.S01E01.720p.en.srt", "Show.S01E01.SDH.srt", "Show.S01E01.cc.ssa", "Show.S01E01.en.srt",
          "Show.S01E01.es-419.vtt", "Show.S01E01.forced.sub", "Show.S01E01.pt-BR.srt", "Show.S01E01.srt"}},
        // Names that are not UTF-8: the stray bytes themselves must match, not just their U+FFFD.
        {"bytes/bad\xff.mkv", {"BAD\xff.en.srt", "bad\xfe.srt", "bad\xff.idx"}, {"BAD\xff.en.srt", "bad\xff.idx"}},
    };
    // All cases share one temp root but use separate folders, so the files of one case never pair
    // with another case's video.
    for (const auto& c : cases) {
        fs::path video = touch(c.video);
        for (const auto& name : c.present) touch(video.parent_path() / name);
        EXPECT_EQ(find_matching_subtitles(video), under(video.parent_path(), c.paired)) << c.video;
    }
}

// A subtitle beside a missing video pairs with nothing. A bare relative video name yields bare
// relative subtitle paths.
TEST_F(SubtitlePairing, MissingVideoAndBareNames) {
    touch("Show.S01E01.srt");
    EXPECT_TRUE(find_matching_subtitles(root_ / "Show.S01E01.mkv").empty());

    touch("Show.S01E01.mkv");
    fs::path previous = fs::current_path();
    fs::current_path(root_);
    Paths bare = find_matching_subtitles("Show.S01E01.mkv");
    fs::current_path(previous);
    EXPECT_EQ(bare, (Paths{"Show.S01E01.srt"}));
}

TEST(SubtitleLangSuffix, KeepsTheTagsAfterTheVideoStem) {
    struct Case {
        std::string subtitle;
        std::string video_stem;
        std::string expected;
    };
    // The suffix keeps its original case, and stem matching folds non-ASCII letters such as Å and
    // Ö. A subtitle paired through the video stem without its last tag keeps no suffix. Stray
    // bytes must match exactly.
    const Case cases[] = {
        {"dir/Show.S01E01.srt", "Show.S01E01", ""},
        {"dir/show.s01e01.EN.srt", "Show.S01E01", ".EN"},
        {"Show.S01E01.en.forced.ass", "Show.S01E01", ".en.forced"},
        {"SHOW.S01E01.eng.sdh.srt", "show.s01e01", ".eng.sdh"},
        {"Show.S01E01.en.srt", "Show.S01E01.720p", ""},  // paired by rule 4: no tag kept
        {"Show.S01E01.srt", "Show.S01E01.720p", ""},
        {"Other.en.srt", "Show", ""},
        {"\u00C5ngstr\u00F6m.en.srt", "\u00C5NGSTR\u00D6M", ".en"},
        {"bad\xff.EN.srt", "bad\xff", ".EN"},
        {"bad\xff.\xfe.srt", "bad\xff", ".\xfe"},  // bytes of the suffix kept as they are
        {"bad\xfe.en.srt", "bad\xff", ""},         // another stray byte is another name
    };
    for (const auto& c : cases)
        EXPECT_EQ(_get_subtitle_lang_suffix(c.subtitle, c.video_stem), c.expected) << c.subtitle;
}

}  // namespace
}  // namespace kelvora
