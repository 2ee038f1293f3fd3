/*
 * Tests the TV and movie artwork downloaders against a fake HTTP server that answers both the
 * metadata API and the image host, with environment overrides pointing the client at it. The
 * fixture registers one catch-all image route in SetUp, and each test adds its own season image
 * lists. Each test then reads the server's request log, split into API and image requests, to
 * check which pictures were chosen, in what order and at which size. It also checks the files left
 * in the Artwork folder, the status lines sent to the callback, and, where a ledger is passed, the
 * errors and records it kept.
 */
#include "kelvora/sidecars/artwork.h"

#include "kelvora/sidecars/sidecar_ledger.h"

#include "fakes/fake_clock.h"
#include "fakes/fake_http_server.h"
#include "fakes/file_tree.h"
#include "fakes/log_capture.h"
#include "kelvora/services/tmdb_client.h"

#include "fakes/small_tmpfs.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::LoggedRequest;
using testing::names_in;
using testing::read_file;
using testing::Reply;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// What the fake image service sends for a path: binary bytes that name the request.
std::string image_bytes(const std::string& request_path) { return std::string("\xFF\xD8\xFF\x00", 4) + request_path; }

// Used both for fixed route answers and inside the catch-all image handler.
Reply answer(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// A nullopt vote leaves "vote_average" out entirely, so tests can check how a poster without a
// rating ranks. For example, {std::nullopt, "/a.jpg"} gives a poster with only aspect_ratio,
// file_path and iso_639_1.
json posters(const std::vector<std::pair<std::optional<double>, std::string>>& entries) {
    json list = json::array();
    for (const auto& [vote, path] : entries) {
        json poster = {{"aspect_ratio", 0.667}, {"file_path", path}, {"iso_639_1", "en"}};
        if (vote) poster["vote_average"] = *vote;
        list.push_back(poster);
    }
    return {{"id", 3624}, {"posters", list}};
}

// Members are initialized in declaration order, so server must stay above the two ScopedEnv
// members that call server.root(). Moving it below them would call root() on an object not yet
// constructed.
class Artwork : public ::testing::Test {
protected:
    FakeHttpServer server;
    ScopedEnv api_root{"KELVORA_TMDB_API_ROOT", server.root() + "/3"};
    ScopedEnv image_root{"KELVORA_TMDB_IMAGE_ROOT", server.root() + "/t/p/"};
    testing::ScopedFakeClock clock;
    TempDir tmp;
    std::vector<std::string> status;
    // Appends every status line in arrival order; tests that call the downloader more than once
    // clear it between calls.
    StatusCallback collect = [this](const std::string& line) { status.push_back(line); };

    // Every /t/p/ path is answered with image_bytes of that path, so the contents of a stored file
    // show exactly which URL produced it. Exact routes that tests register later, such as
    // missing.jpg and huge.jpg, take precedence over this prefix handler for their own path.
    void SetUp() override {
        set_tmdb_api_key("sidecar-test-key");
        server.on_prefix("/t/p/", [](const LoggedRequest& r) { return answer(200, image_bytes(r.path)); });
    }
    // Resets the key so it does not carry over into the next test.
    void TearDown() override { set_tmdb_api_key(""); }

    // For example, show 1399, season 2 registers "/3/tv/1399/season/2/images".
    void season_images(long long show_id, int season, const json& images) {
        server.on("/3/tv/" + std::to_string(show_id) + "/season/" + std::to_string(season) + "/images",
                  answer(200, images.dump()));
    }
    // rfind(prefix, 0) works as a starts-with test; the request order is kept, so tests also check
    // the order of downloads.
    std::vector<std::string> image_requests() const {
        std::vector<std::string> paths;
        for (const auto& r : server.requests())
            if (r.path.rfind("/t/p/", 0) == 0) paths.push_back(r.path);
        return paths;
    }
    std::vector<std::string> api_requests() const {
        std::vector<std::string> paths;
        for (const auto& r : server.requests())
            if (r.path.rfind("/3/", 0) == 0) paths.push_back(r.path);
        return paths;
    }
    // Tests that use art() pass tmp/"Show (2011)" as the show folder, and the downloaders write
    // into its Artwork subfolder.
    fs::path art() const { return tmp.path() / "Show (2011)" / "Artwork"; }
};

TEST_F(Artwork, ShowPosterFanartAndBestRatedSeasonPosters) {
    const json show = json::parse(testing::read_fixture("tmdb/tv_1399.json"));
    ASSERT_EQ(show.value("poster_path", ""), "/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg");
    // Two posters tie at 7.9 and /s1-second.jpg is expected, so a tie keeps the one that comes
    // first in the list.
    season_images(1399, 1, posters({{5.2, "/s1-first.jpg"}, {7.9, "/s1-second.jpg"}, {7.9, "/s1-third.jpg"}}));
    season_images(1399, 2, json::parse(testing::read_fixture("tmdb/tv_1399_season_1_images.json")));
    fs::create_directories(art());
    // Putting the temp path in the text makes the content unique, so trash_holds finds this exact
    // file and not one left by another run.
    const std::string older = "an older poster, replaced " + tmp.path().native();
    std::ofstream(art() / "poster.jpg") << older;

    for (int round = 0; round < 2; ++round) {  // the same call again overwrites the same files
        status.clear();
        server.clear_log();
        // 4 is the show poster, the fanart and one poster each for seasons 1 and 2.
        EXPECT_EQ(download_tv_artwork(1399, show, tmp.path() / "Show (2011)", {1, 2}, std::nullopt, collect), 4);
        EXPECT_EQ(status, (std::vector<std::string>{
                              "  Downloaded artwork/poster.jpg", "  Downloaded artwork/fanart.jpg",
                              "  Downloaded artwork/season01-poster.jpg", "  Downloaded artwork/season02-poster.jpg"}));
        // With no size map, posters are fetched at w500 and fanart at w1280.
        EXPECT_EQ(image_requests(), (std::vector<std::string>{
                                        "/t/p/w500/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg",
                                        "/t/p/w1280/zZqpAXxVSBtxV9qPBcscfXBcL2w.jpg",
                                        "/t/p/w500/s1-second.jpg",
                                        "/t/p/w500/wgfKiqzuMrFIkU1M68DDDY8kGC1.jpg",
                                    }));
        EXPECT_EQ(api_requests(),
                  (std::vector<std::string>{"/3/tv/1399/season/1/images", "/3/tv/1399/season/2/images"}));
    }
    EXPECT_EQ(names_in(art()),
              (std::vector<std::string>{"fanart.jpg", "poster.jpg", "season01-poster.jpg", "season02-poster.jpg"}));
    EXPECT_EQ(read_file(art() / "poster.jpg"), image_bytes("/t/p/w500/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg"));
    EXPECT_EQ(read_file(art() / "fanart.jpg"), image_bytes("/t/p/w1280/zZqpAXxVSBtxV9qPBcscfXBcL2w.jpg"));
    EXPECT_EQ(read_file(art() / "season01-poster.jpg"), image_bytes("/t/p/w500/s1-second.jpg"));
    // The replaced poster is in the trash; the second round found the same pictures and left them.
    EXPECT_TRUE(testing::trash_holds(older));
    EXPECT_FALSE(testing::trash_holds(image_bytes("/t/p/w500/1XS1oqL89opfnbLl8WnZY1O1uJx.jpg")));
}

TEST_F(Artwork, ASeasonNamedInAnEpisodeGroupsOrderGetsThePosterOfTheSeasonItAiredIn) {
    season_images(7, 1, posters({{5.0, "/aired-1.jpg"}}));
    season_images(7, 2, posters({{5.0, "/aired-2.jpg"}}));
    // DVD seasons 1 and 3: season 3 holds episodes of aired season 2, which has the poster.
    EXPECT_EQ(download_tv_artwork(7, json::object(), tmp.path() / "Show (2011)", {1, 3}, std::nullopt, collect, nullptr,
                                  {{3, 2}}),
              2);
    // Season 3 is never asked for, only the aired seasons the mapping points to.
    EXPECT_EQ(api_requests(), (std::vector<std::string>{"/3/tv/7/season/1/images", "/3/tv/7/season/2/images"}));
    EXPECT_EQ(read_file(art() / "season01-poster.jpg"), image_bytes("/t/p/w500/aired-1.jpg"));
    EXPECT_EQ(read_file(art() / "season03-poster.jpg"), image_bytes("/t/p/w500/aired-2.jpg"));
}

TEST_F(Artwork, BestRatedPosterWithMissingVotesCountingAsZero) {
    struct Case {
        json answer;
        std::string chosen;
    };
    // The highest vote wins and a tie keeps the earlier poster. A missing vote counts as 0, so
    // {missing, 0.0} keeps /a.jpg while {missing, 0.1} picks /b.jpg. A null vote and the string
    // "9.9" also rank as 0, so the last case keeps /a.jpg.
    const Case cases[] = {
        {posters({{5.2, "/a.jpg"}, {7.9, "/b.jpg"}, {7.9, "/c.jpg"}}), "/b.jpg"},
        {posters({{std::nullopt, "/a.jpg"}, {0.0, "/b.jpg"}}), "/a.jpg"},
        {posters({{std::nullopt, "/a.jpg"}, {0.1, "/b.jpg"}}), "/b.jpg"},
        {posters({{1.0, "/a.jpg"}, {std::nullopt, "/b.jpg"}, {3.5, "/c.jpg"}, {2.0, "/d.jpg"}}), "/c.jpg"},
        {json::parse(R"({"posters": [{"file_path": "/a.jpg", "vote_average": null},
                                     {"file_path": "/b.jpg", "vote_average": "9.9"}]})"),
         "/a.jpg"},
    };
    std::vector<int> seasons;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Case i answers for season i + 1, so each case has its own endpoint and its own season
        // file.
        const int season = static_cast<int>(i) + 1;
        season_images(7, season, cases[i].answer);
        seasons.push_back(season);
        expected.push_back("/t/p/w500" + cases[i].chosen);
    }
    // The defaults are used here: no sizes, no callback, no ledger. The empty show object gives no
    // show poster or fanart, so the count is one poster per season.
    EXPECT_EQ(download_tv_artwork(7, json::object(), tmp.path() / "Show (2011)", seasons), 5);
    EXPECT_EQ(image_requests(), expected);
}

// Nothing to fetch, a failed season list, a failed picture: each leaves out only its own file.
TEST_F(Artwork, WhatIsLeftOutAndWhatStillFollows) {
    // A null backdrop_path means there is no fanart to fetch.
    const json show = {{"id", 7}, {"poster_path", "/poster.jpg"}, {"backdrop_path", nullptr}};
    // Season 0 is handled like any other season and gives season00-poster.jpg.
    season_images(7, 0, posters({{6.0, "/specials.jpg"}}));
    // An empty list gives no file and no status line.
    season_images(7, 3, posters({}));
    season_images(7, 4, json{{"id", 4}});  // no "posters" member
    // Season 5's list is not found (TMDbError), season 6's picture fails to download.
    season_images(7, 6, posters({{8.0, "/missing.jpg"}}));
    // This exact route takes precedence over the prefix handler, so only this picture fails.
    server.on("/t/p/w500/missing.jpg", answer(404, R"({"status_code":34})"));
    season_images(7, 7, posters({{8.0, "/s7.jpg"}}));
    testing::LogCapture log;
    SidecarLedger ledger(collect);

    const int count =
        download_tv_artwork(7, show, tmp.path() / "Show (2011)", {0, 3, 4, 5, 6, 7}, std::nullopt, collect, &ledger);

    // 3 is the show poster, season 0 and season 7; season 7 comes after the failure, so the loop
    // goes on.
    EXPECT_EQ(count, 3);
    // The failed picture is a failure of the run; a season without pictures is not.
    EXPECT_EQ(ledger.errors(), 1);
    EXPECT_EQ(status,
              (std::vector<std::string>{"  Downloaded artwork/poster.jpg", "  Downloaded artwork/season00-poster.jpg",
                                        "  Artwork error: season06-poster.jpg could not be downloaded",
                                        "  Downloaded artwork/season07-poster.jpg"}));
    EXPECT_EQ(names_in(art()), (std::vector<std::string>{"poster.jpg", "season00-poster.jpg", "season07-poster.jpg"}));
    // Each of the six seasons still makes its one API call, including season 5, whose list is not
    // found.
    EXPECT_EQ(api_requests().size(), 6u);
    // The log line carries the full URL, server root included.
    EXPECT_TRUE(log.contains("Failed to download image " + server.root() + "/t/p/w500/missing.jpg")) << log.joined();
}

// Only pictures are stored: a captive portal answers 200 with its log-in page, a broken proxy
// with anything at all.
TEST_F(Artwork, OnlyAnswersThatArePicturesAreStored) {
    struct Case {
        const char* what;
        std::string body;
        bool stored;
    };
    // The check looks at the leading bytes. The "two bytes of JPEG" case shows that a short prefix
    // alone is not enough, and the RIFF case shows that a container header must also carry the
    // right form.
    const Case cases[] = {
        {"captive portal", "<!DOCTYPE html><html><body>Sign in to Hotel Wi-Fi</body></html>", false},
        {"JSON", R"({"status_code": 7})", false},
        {"two bytes of JPEG", std::string("\xFF\xD8", 2), false},
        {"RIFF that is not WebP", std::string("RIFF\x10\0\0\0AVI LIST", 16), false},
        {"JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), true},
        {"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), true},
        {"WebP", std::string("RIFF\x1A\0\0\0WEBPVP8 ", 16), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own picture path and its own movie folder, so no earlier case's
        // stored file can affect a later one.
        const std::string path = "/picture" + std::to_string(++n) + ".jpg";
        server.on("/t/p/w500" + path, answer(200, c.body));
        const fs::path folder = tmp.path() / ("Movie " + std::to_string(n));
        status.clear();
        // A fresh ledger per case makes errors() count only this case's rejection.
        SidecarLedger ledger(collect);
        EXPECT_EQ(download_movie_artwork(json{{"poster_path", path}}, folder, std::nullopt, collect, &ledger),
                  c.stored ? 1 : 0);
        EXPECT_EQ(ledger.errors(), c.stored ? 0 : 1);
        if (c.stored) {
            EXPECT_EQ(read_file(folder / "Artwork/poster.jpg"), c.body);
        } else {
            // A rejected answer leaves no file at all, not even a partial one.
            EXPECT_EQ(names_in(folder / "Artwork"), std::vector<std::string>{});
            EXPECT_EQ(status, std::vector<std::string>{"  Artwork error: poster.jpg is not an image; not stored"});
        }
    }
}

// Where the trash cannot take the library's picture, it stays and nothing replaces it.
TEST_F(Artwork, WithoutAUsableTrashTheExistingPictureIsKept) {
    TempDir shm("/dev/shm");  // GIO refuses to trash on system mounts
    const fs::path movie = shm.path() / "Movie (2000)";
    write_file(movie / "Artwork/poster.jpg", "the user's poster");
    SidecarLedger ledger(collect);
    // Only the fanart counts, because the poster could not be replaced.
    EXPECT_EQ(download_movie_artwork(json{{"poster_path", "/p.jpg"}, {"backdrop_path", "/b.jpg"}}, movie, std::nullopt,
                                     collect, &ledger),
              1);
    EXPECT_EQ(read_file(movie / "Artwork/poster.jpg"), "the user's poster");
    EXPECT_EQ(read_file(movie / "Artwork/fanart.jpg"), image_bytes("/t/p/w1280/b.jpg"));
    ASSERT_EQ(status.size(), 2u);
    // The reason inside the parentheses may vary, so only the prefix is compared.
    EXPECT_EQ(status[0].rfind("  Kept poster.jpg: no usable trash (", 0), 0u) << status[0];
    EXPECT_EQ(status[1], "  Downloaded artwork/fanart.jpg");
    // Keeping the user's file is not counted as an error.
    EXPECT_EQ(ledger.errors(), 0);
    // Only the new picture is the run's to take back.
    ASSERT_EQ(ledger.records().size(), 1u);
    // The record marks the new fanart as a sidecar the run wrote.
    EXPECT_EQ(ledger.records()[0].action, "sidecar");
    EXPECT_EQ(ledger.records()[0].destination, movie / "Artwork/fanart.jpg");
    EXPECT_EQ(names_in(movie / "Artwork"), (std::vector<std::string>{"fanart.jpg", "poster.jpg"}));
}

TEST_F(Artwork, SizeMapsFallBackPerKind) {
    const json show = {{"poster_path", "/p.jpg"}, {"backdrop_path", "/b.jpg"}};
    season_images(9, 1, posters({{1.0, "/s.jpg"}}));
    // The map overrides only the "poster" kind; fanart and season posters keep their defaults of
    // w1280 and w500.
    EXPECT_EQ(download_tv_artwork(9, show, tmp.path() / "Show (2011)", {1}, ArtworkSizes{{"poster", "original"}}), 3);
    EXPECT_EQ(image_requests(),
              (std::vector<std::string>{"/t/p/original/p.jpg", "/t/p/w1280/b.jpg", "/t/p/w500/s.jpg"}));

    server.clear_log();
    EXPECT_EQ(download_tv_artwork(9, show, tmp.path() / "Show (2011)", {1},
                                  ArtworkSizes{{"poster", "w185"}, {"fanart", "w780"}, {"season_poster", "w342"}}),
              3);
    EXPECT_EQ(image_requests(), (std::vector<std::string>{"/t/p/w185/p.jpg", "/t/p/w780/b.jpg", "/t/p/w342/s.jpg"}));
}

TEST_F(Artwork, MoviePosterAndFanartOnly) {
    const json result = json::parse(testing::read_fixture("tmdb/search_movie_fight_club.json"))["results"][0];
    const fs::path movie_dir = tmp.path() / "Fight Club (1999)";

    EXPECT_EQ(download_movie_artwork(result, movie_dir, ArtworkSizes{{"poster", "w342"}}, collect), 2);

    EXPECT_EQ(status, (std::vector<std::string>{"  Downloaded artwork/poster.jpg", "  Downloaded artwork/fanart.jpg"}));
    EXPECT_EQ(image_requests(), (std::vector<std::string>{"/t/p/w342/pB8BM7pdSp6B6Ih7QZ4DrQ3PmJK.jpg",
                                                          "/t/p/w1280/hZkgoQYus5vegHoetLkCJzb17zJ.jpg"}));
    // Movies need no API call, because the poster and backdrop paths come straight from the search
    // result.
    EXPECT_TRUE(api_requests().empty());
    EXPECT_EQ(names_in(movie_dir / "Artwork"), (std::vector<std::string>{"fanart.jpg", "poster.jpg"}));
    EXPECT_EQ(read_file(movie_dir / "Artwork" / "fanart.jpg"),
              image_bytes("/t/p/w1280/hZkgoQYus5vegHoetLkCJzb17zJ.jpg"));

    // Nothing to fetch: the folder is still made, nothing is requested.
    server.clear_log();
    EXPECT_EQ(
        download_movie_artwork(json::parse(R"({"poster_path": "", "backdrop_path": null})"), tmp.path() / "Empty"), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "Empty" / "Artwork"));
}

TEST_F(Artwork, FolderThatCannotBeMadeEndsTheCall) {
    const fs::path show_dir = tmp.path() / "Show (2011)";
    fs::create_directories(show_dir);
    // A file where the Artwork folder should be makes creating the folder throw.
    std::ofstream(show_dir / "Artwork") << "a file where the folder should be";
    season_images(7, 1, posters({{1.0, "/s.jpg"}}));
    // The exception reaches the caller before any request, so neither the show poster nor the
    // season list is fetched.
    EXPECT_THROW(download_tv_artwork(7, json{{"poster_path", "/p.jpg"}}, show_dir, {1}), fs::filesystem_error);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Artwork, FileThatCannotBeWrittenEndsTheCallAndKeepsTheOldFile) {
    const fs::path show_dir = tmp.path() / "small";
    // A 64k tmpfs gives a disk that fills quickly; the test is skipped where one cannot be
    // mounted.
    testing::SmallTmpfs tmpfs(show_dir, "64k");
    if (!tmpfs.ok()) GTEST_SKIP() << tmpfs.why();
    fs::create_directories(show_dir / "Artwork");
    std::ofstream(show_dir / "Artwork" / "poster.jpg") << "old poster";
    // A body of over 200 KiB cannot fit on the 64k mount.
    server.on("/t/p/w500/huge.jpg", answer(200, image_bytes(std::string(200 * 1024, 'x'))));
    season_images(7, 1, posters({{1.0, "/s.jpg"}}));

    const json show = {{"poster_path", "/huge.jpg"}, {"backdrop_path", "/b.jpg"}};
    try {
        // The first download, the show poster, hits the full disk; the exception stops the call
        // there, so no fanart or season request follows and no status line is sent.
        download_tv_artwork(7, show, show_dir, {1}, std::nullopt, collect);
        ADD_FAILURE() << "a full disk must reach the caller";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(image_requests(), std::vector<std::string>{"/t/p/w500/huge.jpg"});
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(read_file(show_dir / "Artwork" / "poster.jpg"), "old poster");
    // No partial or temporary file is left beside the old poster.
    EXPECT_EQ(names_in(show_dir / "Artwork"), std::vector<std::string>{"poster.jpg"});
}

}  // namespace
}  // namespace kelvora
