// The library lookup and the duplicate finder from the command line: the built program run on
// real folder trees in a temporary folder, its reports, exit statuses and usage errors.

#include "kelvora/support/process.h"

#include "fakes/temp_dir.h"
#include "run_kelvora.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

using testing::kelvora;

// A file of `size` bytes (sparse: only its size is ever read).
void sized_file(const fs::path& p, std::uintmax_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
}

const std::string rule60(60, '=');
const std::string rule65(65, '=');

class LibraryToolsCli : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tv_ / "Northern Lights (2012)" / "Season 1" / "Northern.Lights.S01E01.mkv", "");
        write_file(tv_ / "Northern Lights (2012)" / "Season 1" / "Northern.Lights.S01E01.en.srt", "");
        write_file(tv_ / "Northern Lights (2012)" / "tvshow.nfo", "<uniqueid type=\"imdb\">tt1234567</uniqueid>");
        make(tv_ / "Northern Lights (2012)" / "Season 2");
        sized_file(tv_ / "The Matrix (1999)" / "The Matrix (1999).mkv", 1048576 * 3);  // 3.0 MB
        sized_file(films_ / "The.Matrix (1999)" / "matrix.mkv", 1048576 * 2);
        sized_file(films_ / "Matrix, The (1999)" / "m.avi", 1048576);
        sized_file(films_ / "the matrix (1999)" / "cd1" / "a.mkv", 262144);  // 0.25 MB → 0.2
        write_file(films_ / "Loose Lights.mkv", "");                         // a file, never a candidate
    }
    static void make(const fs::path& p) { fs::create_directories(p); }

    testing::TempDir tmp_;
    fs::path tv_ = tmp_ / "tv";
    fs::path films_ = tmp_ / "films";
};

TEST_F(LibraryToolsCli, LookupPrintsTheDialogsReportThenItsStatus) {
    const process::Result r =
        kelvora({"--lookup", "LIGHTS northern", "--library", tv_.string(), "--library", films_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Found 1 match(es) for \"LIGHTS northern\"\n" + rule60 +
                         "\n\n"
                         "Northern Lights (2012)\n"
                         "  Location:  " +
                         (tv_ / "Northern Lights (2012)").string() +
                         "\n"
                         "  Library:   " +
                         tv_.string() +
                         "\n"
                         "  Contents:  1 video(s), 1 subtitle(s), 1 NFO(s)\n"
                         "  Seasons:   Season 1, Season 2\n\n"
                         "1 result(s) across 1 library folder(s)\n");

    // An identifier is looked for in the NFO files; a query nothing matches is no failure.
    const process::Result id = kelvora({"--lookup", "tt1234567", "--library", tv_.string()});
    EXPECT_EQ(id.exit_code, 0) << id.err;
    EXPECT_NE(id.out.find("  Matched:   nfo:tvshow.nfo\n"), std::string::npos) << id.out;
    const process::Result none =
        kelvora({"--lookup", "nowhere", "--library", tv_.string(), "--library", films_.string() + "/"});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "No results found for: nowhere\n\nSearched 2 folder(s).\n\nNo results\n");
}

TEST_F(LibraryToolsCli, DuplicatesPrintsGroupsSizesAndRecoverableSpace) {
    const process::Result r = kelvora({"--duplicates", "--library", tv_.string(), "--library", films_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // "The.Matrix" loses its dot and "Matrix, The" keeps its order: neither is "the matrix".
    const fs::path second = films_ / "the matrix (1999)";
    EXPECT_EQ(r.out, "Found 1 duplicate group(s) (2 total copies, ~0 MB recoverable)\n" + rule65 +
                         "\n\n"
                         "DUPLICATE: The Matrix (1999)\n"
                         "  [KEEP?] " +
                         (tv_ / "The Matrix (1999)").string() +
                         "\n"
                         "           1 video(s), 3.0 MB\n"
                         "  [DUPE]  " +
                         second.string() +
                         "\n"
                         "           1 video(s), 0.2 MB\n\n"
                         "1 duplicate group(s), 2 copies, ~0 MB recoverable \u2014 5 folders scanned\n");

    // One library named twice is one library, never a duplicate of itself.
    const process::Result once = kelvora({"--duplicates", "--library", tv_.string(), "--library", tv_.string() + "/."});
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_EQ(once.out,
              "No duplicates found.\n\nScanned 2 folders across 1 library path(s).\n\n"
              "No duplicates \u2014 2 folders scanned\n");
}

TEST_F(LibraryToolsCli, AFolderThatCannotBeReadIsNamedAndFailsTheRun) {
    make(films_ / "Locked (1999)");
    fs::permissions(tmp_.path(), fs::perms::all);
    fs::permissions(films_, fs::perms::all);
    fs::permissions(films_ / "Locked (1999)", fs::perms::none);
    // Root reads every folder: run the program as "nobody" then.
    std::vector<std::string> as_user;
    if (::geteuid() == 0) as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const process::Result r = kelvora({"--lookup", "1999", "--library", films_.string()}, 60, as_user);
    fs::permissions(films_ / "Locked (1999)", fs::perms::owner_all);
    if (!r.started) GTEST_SKIP() << "cannot run the program as another user: " << r.error;
    if (r.exit_code != 0 && r.out.empty())
        GTEST_SKIP() << "the user nobody cannot run the built program here: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The three readable matches are reported; the status line names the one that was refused.
    const std::string status =
        "\n\n3 result(s) across 1 library folder(s) \u2014 could not read: " + (films_ / "Locked (1999)").string() +
        "\n";
    ASSERT_GE(r.out.size(), status.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - status.size()), status) << r.out;
    EXPECT_EQ(r.out.rfind("Found 3 match(es) for \"1999\"\n", 0), 0u) << r.out;
}

TEST_F(LibraryToolsCli, UsageErrorsExitWithStatusTwo) {
    const std::string tv = tv_.string();
    const std::vector<std::vector<std::string>> cases = {
        {"--lookup", "lights"},                 // no library
        {"--duplicates"},                       // no library
        {"--lookup", " \t ", "--library", tv},  // nothing to look for
        {"--lookup", "lights", "--library", (tmp_ / "missing").string()},
        {"--lookup", "lights", "--duplicates", "--library", tv},
        {"--duplicates", "--undo", "--library", tv},
        {"--lookup", "lights", "--parse-only", "--library", tv},
        {"--library", tv, tv},                  // a library without a tool
        {"--duplicates", "--library", tv, tv},  // an input path besides
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        const process::Result r = kelvora(args);
        EXPECT_EQ(r.exit_code, 2) << shown << r.out;
        EXPECT_FALSE(r.err.empty()) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    const process::Result help = kelvora({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : {"--lookup", "--duplicates", "--library"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace kelvora
