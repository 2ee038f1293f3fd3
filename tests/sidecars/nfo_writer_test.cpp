/*
 * Tests the NFO writers, which turn show, episode and movie JSON into small XML files, and
 * generate_nfo_files, which walks a move plan and calls those writers. The tests compare whole
 * file texts against layouts built from DECL. They cover the escaping every text field passes
 * through, and how missing, null or wrongly typed members become empty text or zero. They also
 * cover how file names come from the folder or the video name and are cut to fit 255 bytes. On
 * replacement the old file goes to the trash and keeps its permissions; on failure the writer logs
 * a warning and returns null. LogCapture records log lines, and warnings() keeps those at warning
 * level.
 */
#include "kelvora/sidecars/nfo_writer.h"

#include "fakes/fake_http_server.h"
#include "fakes/file_tree.h"
#include "fakes/log_capture.h"

#include "fakes/small_tmpfs.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The nine characters dropped are the "warning: " prefix; lines of other levels are skipped, and
// the order of the log is kept.
std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
        if (line.rfind("warning: ", 0) == 0) out.push_back(line.substr(9));
    return out;
}

// Every writer starts its file with this declaration and one newline, and the expected texts below
// are DECL followed by the root element.
constexpr const char* DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

TEST(XmlEscape, AmpersandFirstThenTheOtherFour) {
    // Tab, newline and carriage return are the only controls below 0x20 that survive. An empty
    // input stays empty, and valid UTF-8 outside ASCII is copied unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"Law & Order", "Law &amp; Order"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"\"Quoted\" isn't", "&quot;Quoted&quot; isn&apos;t"},
        {"&lt; already", "&amp;lt; already"},  // no double meaning: "&" goes first
        {"Amélie — 東京", "Amélie — 東京"},
        {"", ""},
        // XML 1.0 allows no other control character, nor U+FFFE and U+FFFF: they are dropped.
        {std::string("a\0b", 3) + "\x01"
                                  "c\x1b]0;X\x07"
                                  "d\x1f",
         "abc]0;Xd"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD", "xyz\xEF\xBF\xBD"},
        {"\x7F\xC2\x85", "\x7F\xC2\x85"},  // DEL and C1 controls are allowed
        // The file says UTF-8: a byte that is not becomes U+FFFD.
        {"caf\xE9 <", "caf\xEF\xBF\xBD &lt;"},
    };
    // The input is streamed on failure so the failing case can be found.
    for (const auto& [in, out] : cases) EXPECT_EQ(_xml_escape(in), out) << in;
}

// Text from the service is never markup: dates, image paths and names alike are escaped, and
// control characters do not reach the file.
TEST(NfoWriters, EveryTextFieldIsEscaped) {
    TempDir tmp;
    // Written raw, this would close the aired element, add an element of its own and open a new
    // aired element.
    const std::string injected = "</aired><x>1</x><aired>";
    // The length arguments are needed so the control bytes, and the NUL in the overview, stay in
    // the strings.
    const json episode = {{"name", std::string("Pilot\x01\x02", 7)},
                          {"air_date", injected},
                          {"overview", std::string("Line\0one\x1b[2J", 13)},
                          {"season_number", 1}};
    // The show name carries a vertical tab, which is dropped, so the showtitle is plain "Show".
    const auto episode_nfo = generate_episode_nfo(episode, json{{"name", "Show\x0b"}}, tmp.path() / "e.mkv");
    ASSERT_TRUE(episode_nfo);
    const std::string e = read_file(*episode_nfo);
    EXPECT_NE(e.find("    <title>Pilot</title>\n    <showtitle>Show</showtitle>\n"), std::string::npos) << e;
    // Only the control bytes go; the printable "[2J" after the escape byte stays.
    EXPECT_NE(e.find("    <plot>Lineone[2J</plot>\n"), std::string::npos) << e;
    EXPECT_NE(e.find("    <aired>&lt;/aired&gt;&lt;x&gt;1&lt;/x&gt;&lt;aired&gt;</aired>\n"), std::string::npos) << e;

    // The actor's profile_path is appended to this image root with the w185 size.
    ScopedEnv image_root("KELVORA_TMDB_IMAGE_ROOT", "https://image.example/t/p/");
    const json movie = json::parse(R"({"title": "M", "credits": {"cast": [
        {"name": "A", "character": "B", "profile_path": "/p.jpg</thumb><x>1</x><thumb>"}]}})");
    const auto movie_nfo = generate_movie_nfo(movie, tmp.path() / "m.mkv");
    ASSERT_TRUE(movie_nfo);
    const std::string m = read_file(*movie_nfo);
    EXPECT_NE(
        m.find("        "
               "<thumb>https://image.example/t/p/w185/p.jpg&lt;/thumb&gt;&lt;x&gt;1&lt;/x&gt;&lt;thumb&gt;</thumb>\n"),
        std::string::npos)
        << m;
    // Besides no injected markup, no byte below 0x20 other than newline appears, so the writers
    // indent with spaces, not tabs.
    for (const std::string& text : {e, m}) {
        EXPECT_EQ(text.find("<x>"), std::string::npos);
        EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; }));
    }
}

// The longest names a file system takes (255 bytes) still get their NFO files.
TEST(NfoWriters, LongNamesStayWithinTheLongestFileName) {
    TempDir tmp;
    // An episode title of 80 CJK characters (240 bytes) gives a legal video name of 253 bytes.
    std::string title;
    // Each copy of this character is three UTF-8 bytes, so 80 copies are 240 bytes; 7 + 240 + 6
    // gives 253.
    for (int i = 0; i < 80; ++i) title += "\xE6\x9D\xB1";  // 東
    const std::string video = "Show - " + title + "-x.mkv";
    ASSERT_EQ(video.size(), 253u);
    const auto episode_nfo = generate_episode_nfo(json::object(), json::object(), tmp.path() / video);
    ASSERT_TRUE(episode_nfo);
    const std::string episode_name = "Show - " + title + "-x.nfo";
    // ".nfo" is as long as ".mkv", so the 253-byte name fits unchanged.
    EXPECT_EQ(episode_nfo->filename().native(), episode_name);
    EXPECT_NE(read_file(*episode_nfo).find("<episodedetails>"), std::string::npos);

    // A show folder of 252 bytes has no room for ".nfo": the name loses the end of its stem, cut
    // before the character that no longer fits whole.
    std::string folder = "Shx";
    // 3 + 83 × 3 = 252 bytes; adding ".nfo" would give 256, over the limit.
    for (int i = 0; i < 83; ++i) folder += "\xE6\x9D\xB1";
    ASSERT_EQ(folder.size(), 252u);
    const auto show_nfo = generate_tv_show_nfo(json{{"name", "Show"}}, tmp.path() / folder);
    ASSERT_TRUE(show_nfo);
    // 3 + 82 × 3 = 249 bytes plus ".nfo" gives 253. Cutting one byte would split the last
    // character, so the whole three-byte character goes.
    const std::string show_name = folder.substr(0, 3 + 82 * 3) + ".nfo";
    EXPECT_EQ(show_nfo->filename().native(), show_name);
    EXPECT_EQ(names_in(tmp.path() / folder), std::vector<std::string>{show_name});
    // The episode file sits in tmp beside the folder, because the episode writer puts its file
    // next to the video.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{episode_name, folder}));
}

TEST(ShowNfo, WritesTheLayoutIntoTheShowFolder) {
    TempDir tmp;
    const json show = json::parse(R"({
        "id": 1399, "name": "Skam & Söhne", "first_air_date": "2011-04-17",
        "overview": "The <b>Night's</b> Watch \"stands\".", "vote_average": 8.0,
        "genres": [{"id": 10765, "name": "Sci-Fi & Fantasy"}, {"id": 18, "name": "Drama"}],
        "poster_path": "/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg", "next_episode_to_air": null})");
    const fs::path folder = tmp.path() / "Skam & Söhne (2011)";
    LogCapture log;

    const auto written = generate_tv_show_nfo(show, folder);

    ASSERT_TRUE(written);
    // The file takes the folder's name, not one built from the show's name and year.
    EXPECT_EQ(*written, folder / "Skam & Söhne (2011).nfo");
    // The rating keeps the ".0" as given, and null or unused members such as next_episode_to_air
    // and poster_path write nothing.
    EXPECT_EQ(read_file(*written),
              std::string(DECL) +
                  "<tvshow>\n"
                  "    <title>Skam &amp; Söhne</title>\n"
                  "    <year>2011</year>\n"
                  "    <plot>The &lt;b&gt;Night&apos;s&lt;/b&gt; Watch &quot;stands&quot;.</plot>\n"
                  "    <rating>8.0</rating>\n"
                  "    <tmdbid>1399</tmdbid>\n"
                  "    <genre>Sci-Fi &amp; Fantasy</genre>\n"
                  "    <genre>Drama</genre>\n"
                  "</tvshow>\n");
    // The log line names the chosen file and the inputs it came from, unescaped.
    EXPECT_TRUE(log.contains(
        "info: NFO filename: Skam & Söhne (2011).nfo (folder=Skam & Söhne (2011), name=Skam & Söhne, year=2011)"));
}

TEST(ShowNfo, MissingAndNullMembersGiveEmptyTextOrZero) {
    TempDir tmp;
    // Null name and overview give empty text, an empty date gives an empty year, a null rating
    // gives 0, a null id gives an empty tmdbid, and an empty genre list gives no genre lines.
    const json show = json::parse(R"({"name": null, "first_air_date": "", "vote_average": null, "id": null,
                                      "overview": null, "genres": []})");
    const auto written = generate_tv_show_nfo(show, tmp.path() / "Show");
    ASSERT_TRUE(written);
    EXPECT_EQ(read_file(*written), std::string(DECL) +
                                       "<tvshow>\n"
                                       "    <title></title>\n"
                                       "    <year></year>\n"
                                       "    <plot></plot>\n"
                                       "    <rating>0</rating>\n"
                                       "    <tmdbid></tmdbid>\n"
                                       "</tvshow>\n");
}

// The number and year forms, each checked on the line it produces.
TEST(ShowNfo, NumberAndYearForms) {
    struct Case {
        const char* members;
        const char* line;
    };
    // A rating is written as the JSON number prints: 8 as "8", 8.0 as "8.0", and all the digits of
    // a double kept. A string rating counts as missing and gives 0, and a string id gives an empty
    // tmdbid. The year is the first four characters only when they are digits, so "20" and
    // "TBA-01-01" give nothing. A null genres member writes no genre lines, so tmdbid is followed
    // directly by the closing tag.
    const Case cases[] = {
        {R"({"vote_average": 8})", "    <rating>8</rating>"},
        {R"({"vote_average": 8.0})", "    <rating>8.0</rating>"},
        {R"({"vote_average": 7.25})", "    <rating>7.25</rating>"},
        {R"({"vote_average": 8.456})", "    <rating>8.456</rating>"},
        {R"({"vote_average": 0.30000000000000004})", "    <rating>0.30000000000000004</rating>"},
        {R"({"vote_average": -0.5})", "    <rating>-0.5</rating>"},
        {R"({})", "    <rating>0</rating>"},
        {R"({"vote_average": "8.1"})", "    <rating>0</rating>"},  // wrongly typed counts as missing
        {R"({"id": 1396})", "    <tmdbid>1396</tmdbid>"},
        {R"({"id": "1396"})", "    <tmdbid></tmdbid>"},
        {R"({"first_air_date": "2008-01-20"})", "    <year>2008</year>"},
        {R"({"first_air_date": "2008"})", "    <year>2008</year>"},
        {R"({"first_air_date": "20"})", "    <year></year>"},
        {R"({"first_air_date": "TBA-01-01"})", "    <year></year>"},
        {R"({})", "    <year></year>"},
        {R"({"genres": null})", "    <tmdbid></tmdbid>\n</tvshow>"},
    };
    TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        // Each case writes into its own numbered folder, so the file names never clash.
        const auto written = generate_tv_show_nfo(json::parse(c.members), tmp.path() / std::to_string(n++));
        ASSERT_TRUE(written) << c.members;
        const std::string text = read_file(*written);
        EXPECT_NE(text.find(std::string(c.line) + "\n"), std::string::npos) << c.members << "\n" << text;
    }
}

TEST(ShowNfo, FileIsNamedAfterTheFolderItselfAndTheFolderIsCreated) {
    TempDir tmp;
    const json show = json::parse(R"({"name": "Breaking Bad", "first_air_date": "2008-01-20"})");
    struct Case {
        fs::path dir;
        fs::path expected;
    };
    const Case cases[] = {
        // The folder's own name wins over the show's.
        {tmp.path() / "Bad, Breaking", tmp.path() / "Bad, Breaking" / "Bad, Breaking.nfo"},
        // A trailing separator still names the folder.
        {tmp.path() / "Breaking Bad (2008)" / "", tmp.path() / "Breaking Bad (2008)" / "Breaking Bad (2008).nfo"},
        // Missing parents are created.
        {tmp.path() / "TV" / "Drama" / "BB", tmp.path() / "TV" / "Drama" / "BB" / "BB.nfo"},
        // A name that is not UTF-8 is kept byte for byte.
        {tmp.path() / "Caf\xE9", tmp.path() / "Caf\xE9" / "Caf\xE9.nfo"},
    };
    for (const auto& c : cases) {
        const auto written = generate_tv_show_nfo(show, c.dir);
        ASSERT_TRUE(written) << c.dir;
        // Compared after lexically_normal, so a trailing separator in the returned path does not
        // affect the match.
        EXPECT_EQ(written->lexically_normal(), c.expected) << c.dir;
        EXPECT_TRUE(fs::is_regular_file(c.expected)) << c.expected;
    }
}

TEST(ShowNfo, FolderThatCannotBeCreatedGivesAWarningAndNull) {
    TempDir tmp;
    // A plain file in the path makes creating the show folder fail.
    write_file(tmp.path() / "blocker", "a file where a folder should be");
    LogCapture log;
    // The warning says "tvshow.nfo" whatever the real file name would be, and carries the system's
    // error text.
    EXPECT_FALSE(generate_tv_show_nfo(json::parse(R"({"name": "X"})"), tmp.path() / "blocker" / "X (2001)"));
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("Failed to write tvshow.nfo: ", 0), 0u) << w[0];
    EXPECT_NE(w[0].find("Not a directory"), std::string::npos) << w[0];
}

TEST(EpisodeNfo, WritesTheLayoutBesideTheVideo) {
    const json show = json::parse(R"({"id": 1399, "name": "Game of Thrones"})");
    struct Case {
        const char* episode;
        const char* body;
    };
    // The first case writes every field, while id, show_id, still_path and episode_type are not
    // written. In the second, a null air_date and episode_number give empty text and 0, season 0
    // is kept and 0.0 keeps its ".0". In the third, every missing member gives 0 or empty text.
    const Case cases[] = {
        {R"({"air_date": "2011-04-17", "episode_number": 1, "episode_type": "standard", "id": 63056,
             "name": "Winter Is Coming", "overview": "Jon Arryn's <death> & more", "season_number": 1,
             "show_id": 1399, "still_path": "/wrGWeW4WKxnaeA8sxJb2T9O6ryo.jpg", "vote_average": 8.063})",
         "    <title>Winter Is Coming</title>\n"
         "    <showtitle>Game of Thrones</showtitle>\n"
         "    <season>1</season>\n"
         "    <episode>1</episode>\n"
         "    <plot>Jon Arryn&apos;s &lt;death&gt; &amp; more</plot>\n"
         "    <rating>8.063</rating>\n"
         "    <aired>2011-04-17</aired>\n"},
        {R"({"air_date": null, "episode_number": null, "name": "Épisode spécial", "overview": "",
             "season_number": 0, "vote_average": 0.0})",
         "    <title>Épisode spécial</title>\n"
         "    <showtitle>Game of Thrones</showtitle>\n"
         "    <season>0</season>\n"
         "    <episode>0</episode>\n"
         "    <plot></plot>\n"
         "    <rating>0.0</rating>\n"
         "    <aired></aired>\n"},
        {R"({"name": "No & data"})",
         "    <title>No &amp; data</title>\n"
         "    <showtitle>Game of Thrones</showtitle>\n"
         "    <season>0</season>\n"
         "    <episode>0</episode>\n"
         "    <plot></plot>\n"
         "    <rating>0</rating>\n"
         "    <aired></aired>\n"},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        // Every case writes beside the same video name, so each one replaces the file the case
        // before it wrote.
        const auto written = generate_episode_nfo(json::parse(c.episode), show, tmp.path() / "Game - S01E01.mkv");
        ASSERT_TRUE(written);
        EXPECT_EQ(read_file(*written), std::string(DECL) + "<episodedetails>\n" + c.body + "</episodedetails>\n");
    }
}

TEST(EpisodeNfo, NameIsTheDestinationWithItsExtensionReplaced) {
    // Only the last extension is replaced, so "Dr. No.avi" becomes "Dr. No.nfo" and "Part
    // 1.NFO.mp4" becomes "Part 1.NFO.nfo". A name with no extension, and a leading-dot name such
    // as ".hidden", get ".nfo" appended.
    const std::pair<std::string, std::string> cases[] = {
        {"Show - S01E02 - Pilot.mkv", "Show - S01E02 - Pilot.nfo"},
        {"Show - S01E02 - Dr. No.avi", "Show - S01E02 - Dr. No.nfo"},
        {"Show - S01E02 - Part 1.NFO.mp4", "Show - S01E02 - Part 1.NFO.nfo"},
        {"noextension", "noextension.nfo"},
        {".hidden", ".hidden.nfo"},
    };
    TempDir tmp;
    const fs::path season = tmp.path() / "Show (2008)" / "Season 01";
    fs::create_directories(season);
    for (const auto& [video, nfo] : cases) {
        const auto written = generate_episode_nfo(json::parse(R"({"name": "Pilot"})"), json::object(), season / video);
        ASSERT_TRUE(written) << video;
        EXPECT_EQ(*written, season / nfo);
        EXPECT_TRUE(fs::is_regular_file(season / nfo)) << nfo;
    }
}

TEST(EpisodeNfo, MissingFolderIsNotCreatedAndGivesAWarning) {
    TempDir tmp;
    LogCapture log;
    const fs::path dest = tmp.path() / "Show (2008)" / "Season 01" / "Show - S01E01.mkv";
    // The episode writer does not create missing folders, unlike the show writer, so the write
    // fails and the warning carries the system's error text.
    EXPECT_FALSE(generate_episode_nfo(json::parse(R"({"name": "Pilot"})"), json::object(), dest));
    EXPECT_FALSE(fs::exists(tmp.path() / "Show (2008)"));
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("Failed to write episode NFO: No such file or directory", 0), 0u) << w[0];
}

TEST(MovieNfo, WritesTheLayoutWithCredits) {
    TempDir tmp;
    // Actor thumbs are this root, then w185, then the profile_path.
    ScopedEnv images("KELVORA_TMDB_IMAGE_ROOT", "http://127.0.0.1:9/t/p/");
    const json movie = json::parse(R"({
        "id": 550, "title": "Fight Club", "release_date": "1999-10-15", "runtime": 139,
        "overview": "A ticking-time-bomb insomniac & a slippery <soap> salesman.",
        "tagline": "Mischief. Mayhem. \"Soap\".", "vote_average": 8.438, "imdb_id": "tt0137523",
        "genres": [{"id": 18, "name": "Drama"}, {"id": 53, "name": "Thriller"}],
        "credits": {
            "cast": [
                {"id": 819, "name": "Edward Norton", "character": "Narrator",
                 "profile_path": "/8nytsqL59SFJTVYVrN72k6qkGgJ.jpg", "order": 0},
                {"id": 1283, "name": "Helena Bonham Carter", "character": "Marla Singer", "profile_path": "", "order": 1},
                {"id": 7499, "name": "Jared Leto", "character": null, "profile_path": null, "order": 2},
                {"id": 7470, "name": "Zoë & Co", "character": "Chloë's <friend>", "order": 3}
            ],
            "crew": [
                {"id": 1, "name": "Jeff Cronenweth", "job": "Director of Photography"},
                {"id": 2, "name": "Somebody", "job": "director"},
                {"id": 7467, "name": "David Fincher", "job": "Director"},
                {"id": 3, "name": "Second Director", "job": "Director"}
            ]
        }})");

    const auto written = generate_movie_nfo(movie, tmp.path() / "Fight Club (1999).mkv");

    ASSERT_TRUE(written);
    EXPECT_EQ(*written, tmp.path() / "Fight Club (1999).nfo");
    // Only the job spelled exactly "Director" counts, and the first one wins, so "director" and
    // "Second Director" are passed over. An empty, null or missing profile_path gives an empty
    // thumb, a null character gives an empty role, and imdb_id is not written.
    EXPECT_EQ(read_file(*written),
              std::string(DECL) +
                  "<movie>\n"
                  "    <title>Fight Club</title>\n"
                  "    <year>1999</year>\n"
                  "    <plot>A ticking-time-bomb insomniac &amp; a slippery &lt;soap&gt; salesman.</plot>\n"
                  "    <tagline>Mischief. Mayhem. &quot;Soap&quot;.</tagline>\n"
                  "    <runtime>139</runtime>\n"
                  "    <rating>8.438</rating>\n"
                  "    <tmdbid>550</tmdbid>\n"
                  "    <director>David Fincher</director>\n"
                  "    <genre>Drama</genre>\n"
                  "    <genre>Thriller</genre>\n"
                  "    <actor>\n"
                  "        <name>Edward Norton</name>\n"
                  "        <role>Narrator</role>\n"
                  "        <thumb>http://127.0.0.1:9/t/p/w185/8nytsqL59SFJTVYVrN72k6qkGgJ.jpg</thumb>\n"
                  "    </actor>\n"
                  "    <actor>\n"
                  "        <name>Helena Bonham Carter</name>\n"
                  "        <role>Marla Singer</role>\n"
                  "        <thumb></thumb>\n"
                  "    </actor>\n"
                  "    <actor>\n"
                  "        <name>Jared Leto</name>\n"
                  "        <role></role>\n"
                  "        <thumb></thumb>\n"
                  "    </actor>\n"
                  "    <actor>\n"
                  "        <name>Zoë &amp; Co</name>\n"
                  "        <role>Chloë&apos;s &lt;friend&gt;</role>\n"
                  "        <thumb></thumb>\n"
                  "    </actor>\n"
                  "</movie>\n");
}

TEST(MovieNfo, SearchResultHasNoCreditsRuntimeOrGenres) {
    TempDir tmp;
    json result = json::parse(testing::read_fixture("tmdb/search_movie_fight_club.json"))["results"][0];
    result["overview"] = "Soap & fight clubs.";
    const auto written = generate_movie_nfo(result, tmp.path() / "Fight Club (1999).mkv");
    ASSERT_TRUE(written);
    // Missing members give an empty tagline and director, a runtime of 0, and no genre or actor
    // lines. The rating is the fixture's own value.
    EXPECT_EQ(read_file(*written), std::string(DECL) +
                                       "<movie>\n"
                                       "    <title>Fight Club</title>\n"
                                       "    <year>1999</year>\n"
                                       "    <plot>Soap &amp; fight clubs.</plot>\n"
                                       "    <tagline></tagline>\n"
                                       "    <runtime>0</runtime>\n"
                                       "    <rating>8.433</rating>\n"
                                       "    <tmdbid>550</tmdbid>\n"
                                       "    <director></director>\n"
                                       "</movie>\n");
}

TEST(MovieNfo, AtMostTenActorsInCreditOrder) {
    TempDir tmp;
    json movie = {{"title", "Crowd"}, {"credits", {{"cast", json::array()}}}};
    // 15 cast members are given, so the cut to ten is seen.
    for (int i = 1; i <= 15; ++i)
        movie["credits"]["cast"].push_back({{"name", "Actor " + std::to_string(i)}, {"character", "Role"}});
    const auto written = generate_movie_nfo(movie, tmp.path() / "Crowd.mkv");
    ASSERT_TRUE(written);
    std::istringstream lines(read_file(*written));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("        <name>", 0) == 0) names.push_back(line.substr(14, line.size() - 14 - 7));
    std::vector<std::string> expected;
    for (int i = 1; i <= 10; ++i) expected.push_back("Actor " + std::to_string(i));
    EXPECT_EQ(names, expected);
}

// The file that was there goes to the desktop trash, whole; the new one keeps its permissions.
TEST(NfoWriters, ReplacingAFileSendsItToTheTrashAndKeepsItsPermissions) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "Movie (2000).mkv";
    const fs::path nfo = tmp.path() / "Movie (2000).nfo";
    // The temp path makes the content unique for trash_holds, and the 5000 extra bytes make sure
    // only a whole copy in the trash matches.
    const std::string curated = "the user's own NFO " + tmp.path().native() + std::string(5000, 'x');
    write_file(nfo, curated);
    // Mode 0600, so the test can see that the replacement keeps it.
    fs::permissions(nfo, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(generate_movie_nfo(json::parse(R"({"title": "Movie"})"), dest));
    EXPECT_TRUE(testing::trash_holds(curated));

    const std::string text = read_file(nfo);
    EXPECT_EQ(text.rfind(DECL, 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 9), "</movie>\n");
    EXPECT_EQ(fs::status(nfo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file is left beside the new one.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"Movie (2000).nfo"}));
}

TEST(NfoWriters, NewFileGetsTheUsualPermissions) {
    TempDir tmp;
    // With umask 022 a new file should come out as 0644.
    const mode_t previous = ::umask(022);
    const auto written = generate_episode_nfo(json::object(), json::object(), tmp.path() / "e.mkv");
    ::umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// A full disk: each writer warns with its own message, returns null, and leaves the file it would
// have replaced untouched and no temporary file behind.
TEST(NfoWriters, FullDiskLeavesTheOldFileWhole) {
    TempDir tmp;
    const fs::path mount_point = tmp.path() / "small";
    testing::SmallTmpfs tmpfs(mount_point, "64k");
    if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.why();

    const fs::path show_dir = mount_point / "Show (2001)";
    const fs::path season = show_dir / "Season 01";
    fs::create_directories(season);
    const std::pair<fs::path, std::string> old_files[] = {
        {show_dir / "Show (2001).nfo", "old show"},
        {season / "Show - S01E01.nfo", "old episode"},
        {mount_point / "Movie.nfo", "old movie"},
    };
    // The old files are written while there is still room.
    for (const auto& [p, text] : old_files) write_file(p, text);
    {
        // Fill every free block.
        std::ofstream filler(mount_point / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Writes up to 64 blocks of 4 KiB, stopping at the first failed write; the flush after
        // each block makes a full disk show up on that block's write.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    // The 20000-byte overview makes every NFO bigger than any space left.
    const json big = {{"name", "Big"}, {"overview", std::string(20000, 'o')}};
    LogCapture log;

    EXPECT_FALSE(generate_tv_show_nfo(big, show_dir));
    EXPECT_FALSE(generate_episode_nfo(big, big, season / "Show - S01E01.mkv"));
    EXPECT_FALSE(generate_movie_nfo(big, mount_point / "Movie.mkv"));

    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 3u) << log.joined();
    EXPECT_EQ(w[0].rfind("Failed to write tvshow.nfo: No space left on device", 0), 0u) << w[0];
    EXPECT_EQ(w[1].rfind("Failed to write episode NFO: No space left on device", 0), 0u) << w[1];
    EXPECT_EQ(w[2].rfind("Failed to write movie NFO: No space left on device", 0), 0u) << w[2];
    for (const auto& [p, text] : old_files) EXPECT_EQ(read_file(p), text) << p;
    // Each folder holds only what was there before, so no temporary file stays behind after a
    // failed write.
    EXPECT_EQ(names_in(show_dir), (std::vector<std::string>{"Season 01", "Show (2001).nfo"}));
    EXPECT_EQ(names_in(season), (std::vector<std::string>{"Show - S01E01.nfo"}));
    EXPECT_EQ(names_in(mount_point), (std::vector<std::string>{"Movie.nfo", "Show (2001)", "filler"}));
}

// Builds a matched plan entry for the given destination; the source is a made-up download path
// with the same file name.
PlanEntry episode_entry(const fs::path& destination, json episode_data) {
    PlanEntry entry;
    entry.source = "/downloads/" + destination.filename().string();
    entry.destination = destination;
    entry.match_data.matched = true;
    entry.match_data.episode_data = std::move(episode_data);
    return entry;
}

// Built on episode_entry, so episode_data stays an empty object; the kind becomes movie and the
// movie data is set.
PlanEntry movie_entry(const fs::path& destination, json movie_data) {
    PlanEntry entry = episode_entry(destination, json::object());
    entry.match_data.kind = MatchKind::movie;
    entry.match_data.movie_data = std::move(movie_data);
    return entry;
}

// Every episode built here is in season 1; the season folder comes only from the destination path.
json episode(int number, const std::string& name) {
    return {{"season_number", 1}, {"episode_number", number}, {"name", name}};
}

TEST(GenerateNfoFiles, EpisodesThenOneShowFilePerShowFolder) {
    TempDir tmp;
    const fs::path show_dir = tmp.path() / "Show (2008)";
    fs::create_directories(show_dir / "Season 01");
    fs::create_directories(show_dir / "Season 02");
    const std::vector<PlanEntry> plan = {
        episode_entry(show_dir / "Season 01" / "Show - S01E01 - Pilot.mkv", episode(1, "Pilot")),
        episode_entry(show_dir / "Season 01" / "Show - S01E02 - Two.mkv", episode(2, "Two")),
        episode_entry(show_dir / "Season 02" / "Show - S02E01 - Three.mkv", episode(1, "Three")),
    };
    const json show = {{"name", "Show"}, {"first_air_date", "2008-01-20"}, {"id", 1396}};

    for (int round = 0; round < 2; ++round) {  // a second call writes all four again
        std::vector<std::string> status;
        const int count =
            generate_nfo_files(plan, show, MediaType::tv, [&](const std::string& line) { status.push_back(line); });
        // 4 is the three episode files plus one show file for the single show folder that both
        // seasons share.
        EXPECT_EQ(count, 4);
        // Episode files come first in plan order, then the show file.
        EXPECT_EQ(status,
                  (std::vector<std::string>{"  NFO: Show - S01E01 - Pilot.nfo", "  NFO: Show - S01E02 - Two.nfo",
                                            "  NFO: Show - S02E01 - Three.nfo", "  NFO: Show (2008).nfo"}));
    }
    EXPECT_NE(read_file(show_dir / "Season 01" / "Show - S01E02 - Two.nfo")
                  .find("    <title>Two</title>\n"
                        "    <showtitle>Show</showtitle>\n"),
              std::string::npos);
    EXPECT_NE(read_file(show_dir / "Show (2008).nfo").find("    <tmdbid>1396</tmdbid>\n"), std::string::npos);
    EXPECT_EQ(names_in(show_dir / "Season 01"),
              (std::vector<std::string>{"Show - S01E01 - Pilot.nfo", "Show - S01E02 - Two.nfo"}));
}

TEST(GenerateNfoFiles, FailedMovesAndMissingDataAreNotCounted) {
    TempDir tmp;
    const fs::path good_show = tmp.path() / "Good (2001)";
    fs::create_directories(good_show / "Season 01");
    const std::vector<PlanEntry> plan = {
        // The move failed: neither its season folder nor its show folder exists.
        episode_entry(tmp.path() / "Lost (2004)" / "Season 01" / "Lost - S01E01.mkv", episode(1, "Pilot")),
        // No episode data: no episode file, but its show folder still gets the show file.
        episode_entry(good_show / "Season 01" / "Good - S01E01.mkv", json::object()),
        episode_entry(good_show / "Season 01" / "Good - S01E02.mkv", json(nullptr)),
        episode_entry(fs::path(), episode(3, "Nowhere")),
    };
    LogCapture log;
    std::vector<std::string> status;
    const int count = generate_nfo_files(plan, json{{"name", "Good"}}, MediaType::tv,
                                         [&](const std::string& line) { status.push_back(line); });
    // Only the show file counts: the failed move gives an error, and entries without episode data
    // or without a destination are skipped.
    EXPECT_EQ(count, 1);
    ASSERT_EQ(status.size(), 2u);
    // The error names the NFO that would have been written, followed by the system's error text.
    EXPECT_EQ(status[0].rfind("  NFO error: Lost - S01E01.nfo: No such file or directory", 0), 0u) << status[0];
    // The show file goes to the parent of the season folder, even though no episode file was
    // written there.
    EXPECT_EQ(status[1], "  NFO: Good (2001).nfo");
    const auto w = warnings(log);
    // Only the failed move tried a write; the skipped entries log no warning.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("Failed to write episode NFO: ", 0), 0u);
    // A failed move's show folder is not created for its show file either.
    EXPECT_FALSE(fs::exists(tmp.path() / "Lost (2004)"));
    EXPECT_EQ(names_in(good_show / "Season 01"), std::vector<std::string>{});
}

TEST(GenerateNfoFiles, OtherModesWriteMovieFilesOnly) {
    TempDir tmp;
    const fs::path movie_dir = tmp.path() / "Movie (2000)";
    fs::create_directories(movie_dir);
    fs::create_directories(tmp.path() / "Other (2010)");
    const std::vector<PlanEntry> plan = {
        movie_entry(movie_dir / "Movie (2000).mkv", {{"title", "Movie"}, {"release_date", "2000-05-01"}}),
        movie_entry(tmp.path() / "Other (2010)" / "Other (2010).mp4", json::object()),
        episode_entry(tmp.path() / "Other (2010)" / "Ep.mkv", episode(1, "Ep")),
    };
    std::vector<std::string> status;
    // The show object is not read in this mode.
    const int count = generate_nfo_files(plan, json("not a show"), MediaType::movie,
                                         [&](const std::string& line) { status.push_back(line); });
    // Only the movie with data is written. The movie with an empty object is skipped, and the
    // episode entry is skipped in movie mode, which writes no show file.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(status, (std::vector<std::string>{"  NFO: Movie (2000).nfo"}));
    EXPECT_NE(
        read_file(movie_dir / "Movie (2000).nfo").find("<movie>\n    <title>Movie</title>\n    <year>2000</year>\n"),
        std::string::npos);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"Movie (2000)", "Other (2010)"}));
    EXPECT_EQ(names_in(tmp.path() / "Other (2010)"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvora
