// The command line's --order, end to end: the built program on temporary folders against the fake
// TMDb of this test process, whose show "Orderly" has a DVD order that swaps two episodes across a
// season boundary and splits a season in two, and whose anime "Kaizoku" has an absolute order.

#include "kelvora/support/process.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"
#include "run_kelvora.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

constexpr const char* DVD_GROUP = "5ad2557a0e0a266c25015a52";
constexpr const char* ABSOLUTE_GROUP = "60ea741fa6c1040047de4bb0";

using testing::kelvora;

// Splits on '\n' with getline, so a trailing newline adds no empty last line and any '\r' stays in
// the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Matches whole lines only, so an expected line that is merely a prefix of an output line does not
// count.
bool has_line(const std::string& text, const std::string& line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Reads the whole file as bytes; if the file is missing, the result is empty, so the later find
// and ends_with checks fail instead of throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CliOrder : public ::testing::Test {
protected:
    void SetUp() override {
        media_ = tmp_ / "media";
        logs_ = tmp_ / "logs";
        fs::create_directories(media_);
        // Orderly's aired seasons have 4 and 6 episodes. Its DVD group moves aired S2E1 into
        // volume 1, puts aired S1E4 at the head of volume 2, and adds a volume 3 that aired order
        // does not have.
        tmdb_.add_show(500, "Orderly", "2001-09-01");
        named_season(500, 1, 4);
        named_season(500, 2, 6);
        tmdb_.add_episode_group(500, DVD_GROUP, "DVD Order", 3,
                                {{"Volume 1", 1, {{1, 1}, {1, 2}, {1, 3}, {2, 1}}},
                                 {"Volume 2", 2, {{1, 4}, {2, 2}, {2, 3}}},
                                 {"Volume 3", 3, {{2, 4}, {2, 5}, {2, 6}}}});
        tmdb_.tv_search("Orderly", {500});
        tmdb_.add_show(600, "Kaizoku", "2010-04-01")["number_of_seasons"] = 2;
        named_season(600, 1, 3);
        named_season(600, 2, 3);
        // Lists all six aired episodes of Kaizoku in one run, so the 5th entry is aired S2E2.
        tmdb_.add_episode_group(600, ABSOLUTE_GROUP, "Absolute Order", 2,
                                {{"Episodes", 0, {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}}});
        tmdb_.tv_search("Kaizoku", {600});
    }
    void named_season(long long show, int season, int episodes) {
        json& s = tmdb_.add_season(show, season, 1, episodes);
        // Titles name the aired slot, so an expected file name shows which aired episode an
        // order's number landed on.
        for (json& e : s["episodes"]) e["name"] = fmt::format("Aired S{}E{}", season, e["episode_number"].get<int>());
    }
    fs::path file(const std::string& name) {
        std::ofstream(media_ / name) << "video";
        return media_ / name;
    }
    process::Result dry_run(const std::vector<std::string>& extra) {
        // The API key is a placeholder accepted by the fake; extra arguments go after the media
        // folder.
        std::vector<std::string> args{"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return kelvora(args);
    }

    FakeTmdb tmdb_;
    testing::TempDir tmp_;
    fs::path media_, logs_;
    // Declared after tmp_, so it is built once the temp folder exists and is destroyed before it.
    // This points KELVORA_HOME inside the temp folder.
    std::unique_ptr<testing::ScopedEnv> home_ =
        std::make_unique<testing::ScopedEnv>("KELVORA_HOME", (tmp_ / "home").string());
};

TEST_F(CliOrder, DryRunsInEachOrderNameTheFilesThatOrdersWayAndRepeatsAskNothing) {
    file("Orderly.S01E04.mkv");
    file("Orderly.S02E01.mkv");
    file("Orderly.S03E02.mkv");
    file("Kaizoku - 05.mkv");
    struct Case {
        std::vector<std::string> order;
        std::vector<std::string> said;  // lines that name the order and group
        std::vector<std::string> names;
    };
    // DVD trace: S01E04 is volume 1's 4th entry, aired S2E1; S02E01 is volume 2's first, aired
    // S1E4; S03E02 is aired S2E5. In aired order S03E02 gets no line because aired season 3 does
    // not exist. Kaizoku 05 is aired S2E2 both ways; absolute order numbers it S01E05.
    const Case cases[] = {
        {{},
         {},
         {"    -> Kaizoku - S02E02 - Aired S2E2.mkv", "    -> Orderly - S01E04 - Aired S1E4.mkv",
          "    -> Orderly - S02E01 - Aired S2E1.mkv"}},
        {{"--order", "dvd"},
         {"Episode order: DVD", fmt::format("  Episode order: DVD \u2014 'DVD Order' ({})", DVD_GROUP),
          "  No DVD order on TMDb for Kaizoku: aired order used"},
         {"    -> Kaizoku - S02E02 - Aired S2E2.mkv", "    -> Orderly - S01E04 - Aired S2E1.mkv",
          "    -> Orderly - S02E01 - Aired S1E4.mkv", "    -> Orderly - S03E02 - Aired S2E5.mkv"}},
        {{"--order", "Absolute"},
         {"Episode order: Absolute",
          fmt::format("  Episode order: Absolute \u2014 'Absolute Order' ({})", ABSOLUTE_GROUP),
          "  No Absolute order on TMDb for Orderly: aired order used"},
         {"    -> Kaizoku - S01E05 - Aired S2E2.mkv", "    -> Orderly - S01E04 - Aired S1E4.mkv",
          "    -> Orderly - S02E01 - Aired S2E1.mkv"}},
        {{"--order", DVD_GROUP},
         {fmt::format("Episode order: {}", DVD_GROUP),
          fmt::format("  Episode order: group 'DVD Order' ({})", DVD_GROUP),
          fmt::format("  Episode group {} is not one of Kaizoku: aired order used", DVD_GROUP)},
         {"    -> Kaizoku - S02E02 - Aired S2E2.mkv", "    -> Orderly - S01E04 - Aired S2E1.mkv",
          "    -> Orderly - S02E01 - Aired S1E4.mkv", "    -> Orderly - S03E02 - Aired S2E5.mkv"}},
    };
    for (const auto& c : cases) {
        // Labels failures by the last --order value, or "default" when none is given.
        SCOPED_TRACE(c.order.empty() ? "default" : c.order.back());
        const process::Result first = dry_run(c.order);
        EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
        for (const auto& line : c.said) EXPECT_TRUE(has_line(first.out, line)) << line << "\n" << first.out;
        std::vector<std::string> names;
        for (const auto& line : lines_of(first.out))
            if (line.starts_with("    -> ")) names.push_back(line);
        // The expected lists are in sorted order, so the test does not depend on the order in
        // which the program prints its plan.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << first.out;

        // The same batch again is answered by the cache file (a season TMDb does not have, like
        // Orderly's aired season 3, is asked again: a 404 is not kept).
        const std::size_t before = tmdb_.total_requests() - tmdb_.count("/tv/500/season/3");
        const process::Result again = dry_run(c.order);
        EXPECT_EQ(tmdb_.total_requests() - tmdb_.count("/tv/500/season/3"), before);
        // The repeat must print exactly the same text, so the cached data gives the same plan and
        // messages.
        EXPECT_EQ(again.out, first.out);
    }
    // Aired order said outright is the default run, byte for byte.
    EXPECT_EQ(dry_run({"--order", "aired"}).out, dry_run({}).out);
    // The default run does not announce an order at all.
    EXPECT_FALSE(has_line(dry_run({}).out, "Episode order: Aired"));
}

TEST_F(CliOrder, AnUnknownOrderNameIsAUsageErrorAndAnUnknownGroupFailsItsShowUntouched) {
    const fs::path video = file("Orderly.S02E01.mkv");
    // The third value is DVD_GROUP with its last character dropped. It is rejected like the
    // unknown names, which shows the value's format is checked before anything is sent to TMDb.
    for (const char* bad : {"story", "tv", "5ad2557a0e0a266c25015a5"}) {
        const process::Result r = dry_run({"--order", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_NE(r.err.find("--order"), std::string::npos) << r.err;
        // total_requests stays at zero across all three values, because each is refused before any
        // TMDb call.
        EXPECT_EQ(tmdb_.total_requests(), 0u);
    }

    const std::string unknown = "0123456789abcdef01234567";
    // This is a real run without --dry-run, so the check that the file stays put is meaningful.
    const process::Result r =
        kelvora({"--api-key", "k", "--log-dir", logs_.string(), "--order", unknown, media_.string()});
    // Exit 1, not 2: the group id is well formed, so only the TMDb lookup fails.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, fmt::format("Episode group {} not found at TMDb: Orderly left unmatched", unknown)))
        << r.out;
    // The show is left unmatched rather than falling back to aired order, so nothing is planned.
    EXPECT_TRUE(has_line(r.out, "Rename plan: 0/0 files matched")) << r.out;
    EXPECT_NE(
        r.err.find("ERROR: 1 TMDb request(s) failed (first: TMDb resource not found: /tv/episode_group/" + unknown),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(video));
    // The folder still holds only the original file, so nothing was renamed or added.
    EXPECT_EQ(testing::names_in(media_), std::vector<std::string>{"Orderly.S02E01.mkv"});
}

TEST_F(CliOrder, NfoFilesOfARunInDvdOrderCarryTheOrder) {
    file("Orderly.S02E01.mkv");
    const fs::path dest = tmp_ / "library";
    const process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), "--order", "dvd", "--nfo",
                                       "--dest", dest.string(), media_.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The file is named and placed by its DVD number, S02E01, but titled after aired S1E4.
    const std::string episode = read(dest / "Orderly (2001)/Season 02/Orderly - S02E01 - Aired S1E4.nfo");
    EXPECT_NE(episode.find("    <title>Aired S1E4</title>\n"), std::string::npos) << episode;
    // The season and episode tags carry the DVD numbers, not the aired ones.
    EXPECT_NE(episode.find("    <season>2</season>\n    <episode>1</episode>\n"), std::string::npos) << episode;
    const std::string show = read(dest / "Orderly (2001)/Orderly (2001).nfo");
    // The show file gets an extra line after </tvshow> holding the TMDb address of the group used.
    EXPECT_TRUE(
        show.ends_with(fmt::format("</tvshow>\nhttps://www.themoviedb.org/tv/500/episode_group/{}\n", DVD_GROUP)))
        << show;

    // The same in aired order: the show file ends with its closing tag, as always.
    const fs::path aired_media = tmp_ / "aired";
    fs::create_directories(aired_media);
    std::ofstream(aired_media / "Orderly.S01E04.mkv") << "video";
    ASSERT_EQ(kelvora({"--api-key", "k", "--log-dir", logs_.string(), "--nfo", "--dest", (tmp_ / "aired-lib").string(),
                       aired_media.string()})
                  .exit_code,
              0);
    // Without --order, nothing follows the closing tag, and the element just before it is tmdbid.
    EXPECT_TRUE(read(tmp_ / "aired-lib/Orderly (2001)/Orderly (2001).nfo").ends_with("</tmdbid>\n</tvshow>\n"));
}

}  // namespace
}  // namespace kelvora
