// The library tools without widgets: folder identity, numbers, the folder list and summary, the
// lookup and the duplicate scan over real folder trees in temporary folders.

#include "kelvora/library_tools/library_scan.h"

#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kelvora;
using kelvora::testing::TempDir;
using kelvora::testing::write_file;

namespace {

// Creates any missing parents as well, so one call can build a deep folder such as "Season
// 1/deeper".
void make_dirs(const fs::path& p) { fs::create_directories(p); }

// A file of `size` bytes (sparse: only its size is ever read).
void sized_file(const fs::path& p, std::uintmax_t size) {
    // The empty write creates the file, then resize_file grows it to the wanted length without the
    // test writing the bytes. The duplicate tests read only the size, so a 1363148800-byte copy
    // costs nothing to set up.
    write_file(p, "");
    fs::resize_file(p, size);
}

std::vector<LibraryFolder> libraries(std::initializer_list<fs::path> paths) {
    std::vector<LibraryFolder> out;
    // Each folder's display text is its path string, so the reports quote the folder exactly as
    // given here, even when it does not exist.
    for (const fs::path& p : paths) out.push_back(LibraryFolder{p.string(), p});
    return out;
}

// The typed text is parsed first. The folder count given to lookup_report is what fills "Searched
// N folder(s)" in an empty report: two folders, one of them missing, give "Searched 2 folder(s)".
LibraryReport lookup(const std::vector<LibraryFolder>& libs, const std::string& typed) {
    const auto query = parse_lookup_query(typed);
    EXPECT_TRUE(query.has_value()) << typed;
    return lookup_report(*query, libs.size(), library_lookup(libs, *query));
}

// Runs `work` as a user who is refused what root is not: directly when this process is not root,
// else in a child process switched to the "nobody" account. nullopt when that switch fails.
std::optional<std::string> run_unprivileged(const std::function<std::string()>& work) {
    // A user who is not root is already refused by the permission bits, so the work runs in this
    // process and its string comes back unchanged.
    if (::geteuid() != 0) return work();
    int fds[2];
    // After fork the child's memory is its own, so its result string has to come back through this
    // pipe.
    if (::pipe(fds) != 0) return std::nullopt;
    // The child (pid 0) does the work and writes. The parent reads and then judges the child's
    // exit status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Supplementary groups are dropped first and setuid comes last, because after setuid the
        // process may no longer change its groups or group id. Exit code 3 marks a failed switch.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The work now runs under the new ids, so folders with no permissions refuse it as they
        // would any ordinary user.
        const std::string out = work();
        std::size_t done = 0;
        // write may send only part of the string, so the loop resumes from `done` until every byte
        // is out. A failed or zero-byte write ends the child with code 4.
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(4);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // read reports end of file only when the child exits and no write end is left open. That is
    // why the parent closed its own write end before this loop.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit with code 0 counts. Code 3, code 4 or death by a signal gives nullopt, so
    // a half-written result is never returned as if complete.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

// ---- Folder identity ----

TEST(FolderIdentity, ExamplesAndEdges) {
    // One row per folder name: the lower-cased title and the year string expected back. An empty
    // year means none was found.
    struct Case {
        const char* name;
        const char* title;
        const char* year;
    };
    // Examples traced from the rows: in "Movie (1999) (2001)" the first year wins and both
    // bracketed years leave the title. In "Some.Show.2010" the dots vanish and join the words, and
    // an unbracketed year stays in the title as "someshow2010". "(US)" keeps its word but loses
    // its brackets.
    const Case cases[] = {
        {"Northern Lights (US) (2012)", "northern lights us", "2012"},
        {"Movie (1999) (2001)", "movie", "1999"},
        {"Caf\u00e9 Society (2016)", "caf society", "2016"},
        {"Some.Show.2010", "someshow2010", ""},
        {"(2010)", "", "2010"},
        {"Show (US) (2005)", "show us", "2005"},
        {"Show US (2005)", "show us", "2005"},
        {"Some.Show (2010)", "someshow", "2010"},
        {"  Title\t-  Part   Two  ", "title part two", ""},
        {"Name (20101)", "name 20101", ""},                                         // five digits are not a year
        {"Tokyo (\u0662\u0660\u0661\u0662)", "tokyo", "\u0662\u0660\u0661\u0662"},  // any script's digits
        {"\u6771\u4eac\u7269\u8a9e (1953)", "", "1953"},                            // no ASCII letter or digit
        {"\u212Aing (1980)", "king", "1980"},                                       // the Kelvin sign lower-cases to k
    };
    for (const Case& c : cases) {
        // Structured binding over the returned pair, in the order title then year.
        const auto [title, year] = _parse_folder_identity(c.name);
        EXPECT_EQ(title, c.title) << c.name;
        EXPECT_EQ(year, c.year) << c.name;
    }
}

// ---- Numbers ----

TEST(ReportNumbers, HalvesGoToTheEvenNeighbourAndThousandsAreGrouped) {
    // 262144 bytes are exactly 0.25 MB: tenths 2.5 → 2.
    EXPECT_EQ(divide_half_even(262144ull * 10, 1048576), 2u);
    // 786432 bytes are 0.75 MB, so 7.5 tenths. This is an exact half, which goes to the even 8
    // (0.8 MB).
    EXPECT_EQ(divide_half_even(786432ull * 10, 1048576), 8u);  // 0.75 → 0.8
    // Exact halves go to the even neighbour: 25/10 = 2.5 becomes 2 and 35/10 = 3.5 becomes 4.
    // Anything past a half rounds up, so 2.6 becomes 3. Zero stays zero.
    EXPECT_EQ(divide_half_even(25, 10), 2u);
    EXPECT_EQ(divide_half_even(35, 10), 4u);
    EXPECT_EQ(divide_half_even(26, 10), 3u);
    EXPECT_EQ(divide_half_even(0, 10), 0u);

    // Commas go every three digits from the right, and none appear below 1000.
    EXPECT_EQ(group_thousands(0), "0");
    EXPECT_EQ(group_thousands(999), "999");
    EXPECT_EQ(group_thousands(1000), "1,000");
    EXPECT_EQ(group_thousands(1234567), "1,234,567");

    // The first argument counts tenths, and the flag chooses grouping: 12345 is "1,234.5" with it
    // and "1234.5" without. Values under ten keep a leading "0.", as 3 becomes "0.3".
    EXPECT_EQ(tenths_text(15, false), "1.5");
    EXPECT_EQ(tenths_text(3, true), "0.3");
    EXPECT_EQ(tenths_text(12345, true), "1,234.5");
    EXPECT_EQ(tenths_text(12345, false), "1234.5");
}

// ---- Library folders ----

TEST(LibraryFolders, SummaryShowsShortPathsWholeAndLongOnesByLastComponent) {
    std::vector<LibraryFolder> folders;
    // An empty list gets its own sentence rather than "0 folder(s)".
    EXPECT_EQ(folder_summary(folders), "No folders selected");
    folders.push_back({"/media/tv", "/media/tv"});
    EXPECT_EQ(folder_summary(folders), "1 folder(s): /media/tv");
    // A path of up to 30 characters is shown whole. thirty + "z/Movies" has 38 characters, so only
    // "Movies" is shown.
    const std::string thirty = "/mnt/abcdefghijklmnopqrstuvwxy";  // 30 characters
    ASSERT_EQ(thirty.size(), 30u);
    folders.push_back({thirty, thirty});
    folders.push_back({thirty + "z/Movies", thirty + "z/Movies"});
    // Backslashes also separate components ("Films" is shown). The path field is empty here, so
    // the summary reads only the text field.
    folders.push_back({"D:\\Media\\Very Long Folder Name\\Films", ""});
    folders.push_back(
        {"/srv/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9\u00e9\u00e9",
         ""});  // 25 characters, 45 bytes: shown whole
    // Entries are joined by "; " in list order. The é path is shown whole because its 25
    // characters fit, even though its 45 bytes would not: the limit counts characters, not bytes.
    EXPECT_EQ(folder_summary(folders),
              "5 folder(s): /media/tv; " + thirty +
                  "; Movies; Films; /srv/\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                  "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST(LibraryFolders, AnotherSpellingOfAListedFolderChangesNothing) {
    TempDir tmp;
    make_dirs(tmp / "Lib");
    make_dirs(tmp / "Other");
    fs::create_directory_symlink(tmp / "Lib", tmp / "LibLink");
    std::vector<LibraryFolder> folders;
    const std::string lib = (tmp / "Lib").string();
    // true means added. Each refusal below names the same folder on disk by another route: the
    // same text, a trailing slash, a ".." detour or a directory link.
    EXPECT_TRUE(add_library_folder(folders, lib));
    EXPECT_FALSE(add_library_folder(folders, lib));        // same text
    EXPECT_FALSE(add_library_folder(folders, lib + "/"));  // trailing slash
    EXPECT_FALSE(add_library_folder(folders, (tmp / "Other" / ".." / "Lib").string()));
    EXPECT_FALSE(add_library_folder(folders, (tmp / "LibLink").string()));  // a link to it
    EXPECT_TRUE(add_library_folder(folders, (tmp / "Other").string()));
    // A folder that does not exist cannot be resolved, so it is accepted and kept as typed.
    EXPECT_TRUE(add_library_folder(folders, (tmp / "Missing").string()));  // kept as typed
    ASSERT_EQ(folders.size(), 3u);
    // The first spelling stays. Later refused spellings never replace its text.
    EXPECT_EQ(folders[0].text, lib);
}

// ---- Library lookup ----

TEST(LookupQueryParsing, IdentifiersWordsAndEmptyQueries) {
    // Only spaces: there is nothing to look up, so there is no query.
    EXPECT_FALSE(parse_lookup_query("   ").has_value());
    // Surrounding spaces are trimmed from `typed`, which keeps its case. "tt" followed only by
    // digits, in any case, makes an identifier query with one lower-cased term.
    auto q = parse_lookup_query("  TT0903747 ");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->imdb);
    EXPECT_EQ(q->typed, "TT0903747");
    EXPECT_EQ(q->terms, std::vector<std::string>{"tt0903747"});
    q = parse_lookup_query("tt");  // no digits: a word
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->imdb);
    EXPECT_EQ(q->terms, std::vector<std::string>{"tt"});
    // A letter after the digits means this is not an identifier, only a word.
    q = parse_lookup_query("tt12x");
    EXPECT_FALSE(q->imdb);
    // Words split on runs of spaces and tabs and are lower-cased. The one-character word "a" is
    // dropped.
    q = parse_lookup_query("The  Northern\tLIGHTS a");
    EXPECT_EQ(q->terms, (std::vector<std::string>{"the", "northern", "lights"}));
    // Every word here is one character long, "é" included, so no term remains. The result is still
    // a query; "a b" below shows that such a query matches every folder.
    q = parse_lookup_query("a b \u00e9");
    EXPECT_TRUE(q->terms.empty());
}

// lib1 holds the show with seasons and an NFO, a movie, an empty show, a loose file and a link.
// lib2 holds a second copy of the show and an NFO whose identifier is split by a bad byte.
class LookupTree : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path show = lib1 / "Northern Lights (2012)";
        // The .mkv and the nested .MP4 make the two videos: extensions match in any case and
        // subfolders are walked. The .SRT is the one subtitle, and notes.txt is neither.
        write_file(show / "Season 1" / "Northern.Lights.S01E01.mkv", "");
        write_file(show / "Season 1" / "Northern.Lights.S01E01.en.SRT", "");
        write_file(show / "Season 1" / "deeper" / "extra.MP4", "");
        write_file(show / "Season 1" / "notes.txt", "");
        // Seasons are the subfolders whose names start with "season" in any case, so "Seasonal
        // Extras" counts and "Specials" does not. They are listed in byte order, which puts
        // "Season 10" before "Season 2" and "season 3" last.
        make_dirs(show / "Season 10");
        make_dirs(show / "Season 2");
        make_dirs(show / "season 3");
        make_dirs(show / "Seasonal Extras");
        make_dirs(show / "Specials");
        write_file(show / "tvshow.nfo", "<tvshow><uniqueid type=\"imdb\">tt1234567</uniqueid></tvshow>");
        write_file(show / ".nfo", "");  // no extension: not counted
        write_file(lib1 / "The Matrix (1999)" / "The Matrix (1999).mkv", "");
        write_file(lib1 / "The Matrix (1999)" / "movie.NFO", "<movie><id>TT0133093</id></movie>");
        make_dirs(lib1 / "Empty Show");
        write_file(lib1 / "northern lights loose.mkv", "");  // files in a library folder are never candidates
        write_file(lib2 / "Northern Lights (2012)" / "video.mp4", "");
        // Dropping the bad byte joins the identifier's halves.
        write_file(lib2 / "Split Id" / "info" / "movie.nfo",
                   "id tt12\xff"
                   "345 end");
        // "Link Lights" in lib1 points at the show folder inside lib2.
        fs::create_directory_symlink(lib2 / "Northern Lights (2012)", lib1 / "Link Lights");
    }

    // Members are initialised in declaration order, so tmp exists before lib1 and lib2 are built
    // from it.
    TempDir tmp;
    fs::path lib1 = tmp / "lib1";
    fs::path lib2 = tmp / "lib2";
};

TEST_F(LookupTree, WordQueryReportsEveryMatchSortedWithCountsAndSeasons) {
    // Every term must appear in the folder name, in any case and any order. "Link Lights" lacks
    // "northern" and drops out, and the missing third folder adds nothing to the status count.
    const LibraryReport report = lookup(libraries({lib1, lib2, tmp / "missing"}), "lights NORTHERN");
    // Layout: a header, a rule of 60 '=', then one block per match, each ending in a blank line.
    // Zero counts are left out of Contents (lib2's copy shows only videos), and the Seasons line
    // appears only when there are seasons.
    const std::string expected = "Found 2 match(es) for \"lights NORTHERN\"\n" + std::string(60, '=') +
                                 "\n\n"
                                 "Northern Lights (2012)\n"
                                 "  Location:  " +
                                 (lib1 / "Northern Lights (2012)").string() +
                                 "\n"
                                 "  Library:   " +
                                 lib1.string() +
                                 "\n"
                                 "  Contents:  2 video(s), 1 subtitle(s), 1 NFO(s)\n"
                                 "  Seasons:   Season 1, Season 10, Season 2, Seasonal Extras, season 3\n\n"
                                 "Northern Lights (2012)\n"
                                 "  Location:  " +
                                 (lib2 / "Northern Lights (2012)").string() +
                                 "\n"
                                 "  Library:   " +
                                 lib2.string() +
                                 "\n"
                                 "  Contents:  1 video(s)\n\n";
    EXPECT_EQ(report.text, expected);
    EXPECT_EQ(report.status, "2 result(s) across 2 library folder(s)");
}

TEST_F(LookupTree, SubstringsShortWordsAndLinksToFolders) {
    // "ort" lies inside "northern"; the link's name has no "ort".
    EXPECT_EQ(lookup(libraries({lib1}), "ort").status, "1 result(s) across 1 library folder(s)");

    // Only one-character words: every folder directly inside every library folder, sorted by name.
    const LibraryReport all = lookup(libraries({lib1, lib2}), "a b");
    // lib1 gives Empty Show, Link Lights, Northern Lights and The Matrix; lib2 gives Northern
    // Lights and Split Id. That makes six. The loose .mkv is a file and never counts.
    EXPECT_EQ(all.status, "6 result(s) across 2 library folder(s)");
    std::vector<std::string> names;
    // The header is skipped up to its blank line. Each block's first line is a folder name, and
    // the scan then jumps past the block's blank line. After the last block that jump lands
    // exactly on the text's end.
    std::size_t at = all.text.find("\n\n") + 2;
    while (at < all.text.size()) {
        const std::size_t eol = all.text.find('\n', at);
        names.push_back(all.text.substr(at, eol - at));
        at = all.text.find("\n\n", eol) + 2;
    }
    // Names are sorted by bytes. Equal names keep the order of their library folders.
    EXPECT_EQ(names, (std::vector<std::string>{"Empty Show", "Link Lights", "Northern Lights (2012)",
                                               "Northern Lights (2012)", "Split Id", "The Matrix (1999)"}));

    // A link to a folder is a candidate, never entered: no Contents line although its target has a video.
    const LibraryReport link = lookup(libraries({lib1}), "link");
    EXPECT_EQ(link.text, "Found 1 match(es) for \"link\"\n" + std::string(60, '=') +
                             "\n\nLink Lights\n"
                             "  Location:  " +
                             (lib1 / "Link Lights").string() + "\n  Library:   " + lib1.string() + "\n\n");

    // "tt" alone is a word; nothing is named so.
    const LibraryReport none = lookup(libraries({lib1, tmp / "missing"}), "tt");
    // The header repeats the typed text. The count is the two folders given, the missing one
    // included.
    EXPECT_EQ(none.text, "No results found for: tt\n\nSearched 2 folder(s).");
    EXPECT_EQ(none.status, "No results");
}

TEST_F(LookupTree, IdentifierQueryReadsNfoFilesAsLowerCasedText) {
    // movie.NFO holds "TT0133093", and its text is lower-cased before the search. "NFO" matches as
    // an extension in any case, and the Matched line names the file that held the identifier.
    const LibraryReport matrix = lookup(libraries({lib1, lib2}), "tt0133093");
    EXPECT_EQ(matrix.text, "Found 1 match(es) for \"tt0133093\"\n" + std::string(60, '=') +
                               "\n\n"
                               "The Matrix (1999)\n"
                               "  Location:  " +
                               (lib1 / "The Matrix (1999)").string() +
                               "\n"
                               "  Library:   " +
                               lib1.string() +
                               "\n"
                               "  Contents:  1 video(s), 1 NFO(s)\n"
                               "  Matched:   nfo:movie.NFO\n\n");

    // A plain substring: tt12345 is inside tt1234567, and inside the split one once its bad byte is dropped.
    const LibraryReport partial = lookup(libraries({lib1, lib2}), "Tt12345");
    // One match is the show in lib1 through tvshow.nfo. The other is Split Id in lib2, whose
    // movie.nfo sits one folder down in "info", so NFO files are searched below the top folder.
    EXPECT_EQ(partial.status, "2 result(s) across 2 library folder(s)");
    // The header keeps the query as typed, "Tt" included.
    EXPECT_NE(partial.text.find("for \"Tt12345\""), std::string::npos);
    EXPECT_NE(partial.text.find("Northern Lights (2012)\n  Location:  " + (lib1 / "Northern Lights (2012)").string()),
              std::string::npos);
    EXPECT_NE(partial.text.find("  Matched:   nfo:tvshow.nfo\n"), std::string::npos);
    EXPECT_NE(partial.text.find("Split Id\n"), std::string::npos);
    EXPECT_NE(partial.text.find("  Matched:   nfo:movie.nfo\n"), std::string::npos);
    // The link is never entered, so its target's NFO files are not read through it.
    EXPECT_EQ(partial.text.find("Link Lights"), std::string::npos);

    EXPECT_EQ(lookup(libraries({lib1}), "tt7654321").status, "No results");
}

TEST(LibraryLookup, NamesThatAreNotUtf8AreShownAndWalked) {
    TempDir tmp;
    // Byte 0xE9 alone is not valid UTF-8. The report shows it as U+FFFD, yet the folder is still
    // matched and walked.
    const fs::path folder = tmp / "lib" / std::string("Caf\xe9 Lights (2001)");
    write_file(folder / std::string("ep\xff.mkv"), "");
    write_file(folder / std::string("Season \xe9") / "a.srt", "");
    const LibraryReport r = lookup(libraries({tmp / "lib"}), "lights");
    // The bad name "ep\xff.mkv" still counts as a video, and "Season \xe9" still counts as a
    // season, with its nested .srt counted as a subtitle.
    EXPECT_EQ(r.text, "Found 1 match(es) for \"lights\"\n" + std::string(60, '=') +
                          "\n\n"
                          "Caf\uFFFD Lights (2001)\n"
                          "  Location:  " +
                          (tmp / "lib").string() +
                          "/Caf\uFFFD Lights (2001)\n"
                          "  Library:   " +
                          (tmp / "lib").string() +
                          "\n"
                          "  Contents:  1 video(s), 1 subtitle(s)\n"
                          "  Seasons:   Season \uFFFD\n\n");
}

TEST(LibraryLookup, RefusedListingsAreSkippedAndNamedUnreadableSubfoldersPassedOver) {
    TempDir tmp;
    const fs::path lib = tmp / "lib";
    write_file(lib / "Open Show" / "a.mkv", "");
    write_file(lib / "Open Show" / "deep" / "b.mkv", "");
    write_file(lib / "Locked Show" / "c.mkv", "");
    write_file(tmp / "locked_lib" / "Other Show" / "d.mkv", "");
    // Every folder above the locked ones is opened to all users, so the unprivileged user can
    // reach them.
    fs::permissions(tmp.path(), fs::perms::all);  // others may enter the temporary folder
    fs::permissions(tmp / "lib", fs::perms::all);
    fs::permissions(lib / "Open Show", fs::perms::all);
    // Open Show lists fine, but its "deep" folder is refused. Its b.mkv goes uncounted and Open
    // Show shows one video.
    fs::permissions(lib / "Open Show" / "deep", fs::perms::none);
    // Locked Show matches "show" by name, but its listing is refused. It is named under "could not
    // read" rather than reported as a result.
    fs::permissions(lib / "Locked Show", fs::perms::none);
    fs::permissions(tmp / "locked_lib", fs::perms::none);

    const auto libs = libraries({lib, tmp / "locked_lib"});
    const auto status = run_unprivileged([&] {
        const LibraryReport r = lookup(libs, "show");
        return r.status + "\n" + r.text;
    });
    // Owner permissions come back before the skip or any assertion can end the test early.
    for (const fs::path& p : {lib / "Open Show" / "deep", lib / "Locked Show", tmp / "locked_lib"})
        fs::permissions(p, fs::perms::owner_all);
    if (!status) GTEST_SKIP() << "cannot run as an unprivileged user here";
    // The first line of the returned string is the status. Refused folders follow an em dash and
    // are joined by "; ".
    EXPECT_EQ(status->substr(0, status->find('\n')),
              "1 result(s) across 1 library folder(s) \u2014 could not read: " + (lib / "Locked Show").string() + "; " +
                  (tmp / "locked_lib").string());
    EXPECT_NE(status->find("Open Show\n"), std::string::npos);
    EXPECT_NE(status->find("  Contents:  1 video(s)\n"), std::string::npos);  // deep/ could not be read
}

// ---- Duplicate finder ----

TEST(DuplicateScan, GroupsByTitleAndYearWithSizesAndRecoverableSpace) {
    TempDir tmp;
    const fs::path a = tmp / "a", b = tmp / "b";
    // 262144 bytes are 2.5 tenths of a MB, which rounds to the even 2, so 0.2.
    sized_file(a / "Show (US) (2005)" / "S01" / "e1.mkv", 262144);  // 0.25 MB → 0.2
    // Not a video, so its bytes are left out. Adding them would lift 2.5 tenths above the half and
    // show 0.3.
    write_file(a / "Show (US) (2005)" / "e1.nfo", "not a video");
    // This is 1300 × 1048576 bytes. Together with e2.avi three folders down, the total is 1300.25
    // MB, shown as 1300.2.
    sized_file(b / "Show US (2005)" / "e1.MKV", 1363148800);              // 1300 MB
    sized_file(b / "Show US (2005)" / "deep" / "er" / "e2.avi", 262144);  // 1300.25 MB → 1300.2
    // "Some.Show" reads as "someshow" and "Some Show" as "some show", so these two do not group.
    sized_file(a / "Some.Show (2010)" / "x.mkv", 1048576);
    sized_file(b / "Some Show (2010)" / "x.mkv", 1048576);
    make_dirs(a / "Title");
    make_dirs(a / "Title (2001)");
    // 50000 bytes are under half a tenth of a MB, so this rounds to 0.0 and shows as "empty".
    sized_file(b / "Title" / "small.mp4", 50000);  // under 0.05 MB: "empty"
    // An empty title never groups, and neither does the CJK name below, which keeps no title and
    // no year.
    make_dirs(a / "(2010)");
    make_dirs(b / "(2010)");
    make_dirs(b / "\u6771\u4eac\u7269\u8a9e");
    write_file(a / "Loose (2005).mkv", "");  // files are never folders to scan

    const DuplicateScan scan = scan_duplicates(libraries({a, b, tmp / "gone"}));
    // Five top-level folders in a and five in b. The file and the missing "gone" add none.
    EXPECT_EQ(scan.scanned, 10u);
    const LibraryReport r = duplicate_report(scan, 3);
    // Recoverable counts every copy after the first: 1300.2 + 0.0 MB, rounded to whole MB, gives
    // 1,300. The rule here is 65 '='.
    const std::string expected = "Found 2 duplicate group(s) (4 total copies, ~1,300 MB recoverable)\n" +
                                 std::string(65, '=') +
                                 "\n\n"
                                 "DUPLICATE: Show (US) (2005)\n"
                                 "  [KEEP?] " +
                                 (a / "Show (US) (2005)").string() +
                                 "\n"
                                 "           1 video(s), 0.2 MB\n"
                                 "  [DUPE]  " +
                                 (b / "Show US (2005)").string() +
                                 "\n"
                                 "           2 video(s), 1,300.2 MB\n\n"
                                 "DUPLICATE: Title\n"
                                 "  [KEEP?] " +
                                 (a / "Title").string() +
                                 "\n"
                                 "           0 video(s), empty\n"
                                 "  [DUPE]  " +
                                 (b / "Title").string() +
                                 "\n"
                                 "           1 video(s), empty\n\n";
    EXPECT_EQ(r.text, expected);
    EXPECT_EQ(r.status, "2 duplicate group(s), 4 copies, ~1,300 MB recoverable \u2014 10 folders scanned");
}

TEST(DuplicateScan, RecoverableSumsRoundedSizesThenRoundsHalfToEven) {
    TempDir tmp;
    // Copies of 0.25 MB (0.2) and 2.25 MB (2.2) beyond the first: 2.4 in all → "2"; with one of
    // 0.1 more, 2.5 → "2" again (half to even), and 3.5 → "4".
    const fs::path a = tmp / "a", b = tmp / "b", c = tmp / "c";
    sized_file(a / "X (2000)" / "v.mkv", 1048576 * 5);
    sized_file(b / "X (2000)" / "v.mkv", 262144);
    // 2359296 bytes make 22.5 tenths, so 2.2 MB after rounding half to even.
    sized_file(c / "X (2000)" / "v.mkv", 2359296);
    auto status_of = [&](const std::vector<LibraryFolder>& libs) {
        return duplicate_report(scan_duplicates(libs), libs.size()).status;
    };
    EXPECT_EQ(status_of(libraries({a, b, c})),
              "1 duplicate group(s), 3 copies, ~2 MB recoverable \u2014 3 folders scanned");
    // 104858 bytes make just over 1.0 tenth, so 0.1 MB. The sum reaches 2.5, which rounds to the
    // even 2.
    sized_file(tmp / "d" / "X (2000)" / "v.mkv", 104858);  // 0.1 MB
    EXPECT_EQ(status_of(libraries({a, b, c, tmp / "d"})),
              "1 duplicate group(s), 4 copies, ~2 MB recoverable \u2014 4 folders scanned");
    // Another 1.0 MB makes 3.5, which rounds to the even 4.
    sized_file(tmp / "e" / "X (2000)" / "v.mkv", 1048576);
    EXPECT_EQ(status_of(libraries({a, b, c, tmp / "d", tmp / "e"})),
              "1 duplicate group(s), 5 copies, ~4 MB recoverable \u2014 5 folders scanned");
}

TEST(DuplicateScan, NoGroupsReport) {
    TempDir tmp;
    make_dirs(tmp / "a" / "Only (2001)");
    // A lone title forms no group, and "(1999)" has no title at all.
    make_dirs(tmp / "a" / "(1999)");
    const auto libs = libraries({tmp / "a", tmp / "missing"});
    const LibraryReport r = duplicate_report(scan_duplicates(libs), libs.size());
    // Two folders were scanned inside the one existing library. "2 library path(s)" is the count
    // passed in, the missing one included.
    EXPECT_EQ(r.text, "No duplicates found.\n\nScanned 2 folders across 2 library path(s).");
    EXPECT_EQ(r.status, "No duplicates \u2014 2 folders scanned");
}

TEST(DuplicateScan, SameIdentityInsideOneLibraryGroupsInListingOrder) {
    TempDir tmp;
    sized_file(tmp / "a" / "Empty (2000)" / "tiny.mkv", 1000);
    // Lower-casing gives both the same identity, so one library alone can hold a group.
    make_dirs(tmp / "a" / "empty (2000)");
    const DuplicateScan scan = scan_duplicates(libraries({tmp / "a"}));
    ASSERT_EQ(scan.groups.size(), 1u);
    std::vector<std::string> listed;
    // The directory listing order is unspecified, so the expected order comes from a fresh listing
    // of the same folder.
    for (const auto& e : fs::directory_iterator(tmp / "a")) listed.push_back(e.path().filename().string());
    ASSERT_EQ(scan.groups[0].entries.size(), 2u);
    EXPECT_EQ(scan.groups[0].entries[0].name, listed[0]);
    EXPECT_EQ(scan.groups[0].entries[1].name, listed[1]);
}

TEST(DuplicateScan, OneFolderOnDiskIsNeverItsOwnDuplicate) {
    TempDir tmp;
    const fs::path a = tmp / "a";
    sized_file(a / "Movie (2000)" / "m.mkv", 1048576 * 700);
    sized_file(tmp / "b" / "Movie (2000)" / "m.mkv", 1048576);
    // The same library added under other spellings is refused by the folder list...
    std::vector<LibraryFolder> libs;
    ASSERT_TRUE(add_library_folder(libs, a.string()));
    EXPECT_FALSE(add_library_folder(libs, a.string() + "/"));
    fs::create_directory_symlink(a, tmp / "a-link");
    EXPECT_FALSE(add_library_folder(libs, (tmp / "a-link").string()));
    // Only "Movie (2000)" was scanned, and it has no second copy.
    EXPECT_EQ(duplicate_report(scan_duplicates(libs), libs.size()).status, "No duplicates \u2014 1 folders scanned");

    // ...and a library that reaches a folder of another through a link does not count it twice.
    make_dirs(tmp / "c");
    // c's entry is a link to a's folder. It is counted as scanned (2 folders) but does not form a
    // group with the folder it points to.
    fs::create_directory_symlink(a / "Movie (2000)", tmp / "c" / "Movie (2000)");
    const auto linked = libraries({a, tmp / "c"});
    EXPECT_EQ(duplicate_report(scan_duplicates(linked), 2).status, "No duplicates \u2014 2 folders scanned");

    // A real second copy still forms a group.
    const auto real = libraries({a, tmp / "c", tmp / "b"});
    const DuplicateScan scan = scan_duplicates(real);
    ASSERT_EQ(scan.groups.size(), 1u);
    ASSERT_EQ(scan.groups[0].entries.size(), 2u);
    // Entry 0 is a's 700 MB copy and is kept. The 1 MB copy in b is what gives "~1 MB
    // recoverable".
    EXPECT_EQ(scan.groups[0].entries[1].path, tmp / "b" / "Movie (2000)");
    EXPECT_EQ(duplicate_report(scan, 3).status,
              "1 duplicate group(s), 2 copies, ~1 MB recoverable \u2014 3 folders scanned");
}

TEST(DuplicateScan, RefusedFoldersAreNamedAndUnreadableSubfoldersSkipped) {
    TempDir tmp;
    const fs::path a = tmp / "a", b = tmp / "b";
    sized_file(a / "Show (2001)" / "x.mkv", 1048576);
    sized_file(a / "Show (2001)" / "hidden" / "y.mkv", 1048576 * 3);
    sized_file(b / "Show (2001)" / "x.mkv", 1048576 * 2);
    sized_file(b / "Locked (2001)" / "x.mkv", 1048576);
    for (const fs::path& p : {tmp.path(), a, b, a / "Show (2001)", b / "Show (2001)"})
        fs::permissions(p, fs::perms::all);
    // hidden/y.mkv's 3 MB cannot be counted, so a's copy shows 1.0 MB, keeping its decimal.
    fs::permissions(a / "Show (2001)" / "hidden", fs::perms::none);
    // A refused folder still counts as scanned (three in all) and is named after "could not read".
    fs::permissions(b / "Locked (2001)", fs::perms::none);
    const auto libs = libraries({a, b});
    const auto status = run_unprivileged([&] { return duplicate_report(scan_duplicates(libs), 2).text; });
    fs::permissions(a / "Show (2001)" / "hidden", fs::perms::owner_all);
    fs::permissions(b / "Locked (2001)", fs::perms::owner_all);
    if (!status) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_NE(status->find("  [KEEP?] " + (a / "Show (2001)").string() + "\n           1 video(s), 1.0 MB\n"),
              std::string::npos)
        << *status;
    // Run again to read the status. The first run worked, so the switch is known to succeed here.
    const auto scan_status = run_unprivileged([&] { return duplicate_report(scan_duplicates(libs), 2).status; });
    ASSERT_TRUE(scan_status);
    EXPECT_EQ(*scan_status,
              "1 duplicate group(s), 2 copies, ~2 MB recoverable \u2014 3 folders scanned \u2014 could not read: " +
                  (b / "Locked (2001)").string());
}
