// The built program run end to end as a child process, on temporary folders, against the fake
// TMDb server of this test process.

#include "kelvora/support/credential_store.h"
#include "kelvora/support/process.h"

#include "fakes/fake_tmdb.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::FakeTmdb;

process::Result kelvora(std::vector<std::string> args) {
    const char* env = std::getenv("KELVORA_CLI");
    args.insert(args.begin(), env && *env ? env : KELVORA_BINARY_DIR "/kelvora");
    process::Result r = process::run(args, 120);
    EXPECT_TRUE(r.started) << r.error;
    return r;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool has_line(const std::string& out, const std::string& line) {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

std::vector<fs::path> manifests(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("rename_manifest_", 0) == 0) out.push_back(e.path());
    return out;
}

class CliRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        media_ = root_ / "media";
        logs_ = root_ / "logs";
        fs::create_directories(media_);
        // No key from the environment or a credential store unless a test gives one.
        env_key_ = std::make_unique<testing::ScopedEnv>("TMDB_API_KEY", std::nullopt);
        env_bus_ = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The program's per-user files stay in this test's folder.
        env_home_ = std::make_unique<testing::ScopedEnv>("KELVORA_HOME", (root_ / "home").string());
        tmdb_.add_show(1396, "Breaking Bad", "2008-01-20");
        tmdb_.add_season(1396, 1, 1, 7);
        tmdb_.tv_search("Breaking Bad", {1396});
        tmdb_.add_movie(27205, "Inception", "2010-07-15");
        tmdb_.movie_search("Inception", {27205});
    }
    fs::path file(const std::string& relative, const std::string& content = "video") {
        fs::path p = media_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    FakeTmdb tmdb_;
    testing::TempDir tmp_;
    fs::path root_, media_, logs_;
    std::unique_ptr<testing::ScopedEnv> env_key_, env_bus_, env_home_;
};

TEST_F(CliRun, DryRunPrintsThePlanAndTouchesNothing) {
    fs::path video = file("Breaking.Bad.S01E02.720p.mkv");
    process::Result r = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string expected_tail =
        "\n============================================================\n"
        "Rename plan: 1/1 files matched\n"
        "============================================================\n"
        "  Breaking.Bad.S01E02.720p.mkv\n"
        "    -> Breaking Bad - S01E02 - Title 2.mkv\n"
        "\n"
        "Dry run — no files were renamed.\n";
    ASSERT_GE(r.out.size(), expected_tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - expected_tail.size()), expected_tail) << r.out;
    EXPECT_EQ(r.out.rfind("Found 1 media file(s)\nAuto-detected mode: tv\nParsing 1 files...\n", 0), 0u) << r.out;
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(manifests(logs_).empty());
    EXPECT_TRUE(fs::exists(logs_ / "tmdb_cache.json"));
}

TEST_F(CliRun, RenameWithSubtitlesThenUndo) {
    fs::path video = file("Breaking.Bad.S01E02.mkv", "episode two");
    fs::path subtitle = file("Breaking.Bad.S01E02.en.srt", "subtitle");
    process::Result r = kelvora({"--api-key", "k", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Executing rename...")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors")) << r.out;
    const fs::path season = media_ / "Breaking Bad (2008)" / "Season 01";
    EXPECT_EQ(read(season / "Breaking Bad - S01E02 - Title 2.mkv"), "episode two");
    EXPECT_EQ(read(season / "Breaking Bad - S01E02 - Title 2.en.srt"), "subtitle");
    EXPECT_FALSE(fs::exists(video));
    ASSERT_EQ(manifests(logs_).size(), 1u);

    process::Result undo = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    EXPECT_TRUE(has_line(undo.out, "Undo complete: 2 restored, 0 errors")) << undo.out;
    EXPECT_EQ(read(video), "episode two");
    EXPECT_EQ(read(subtitle), "subtitle");

    process::Result again = kelvora({"--undo", "--log-dir", logs_.string()});
    EXPECT_TRUE(has_line(again.out, "Undo complete: 0 restored, 0 errors")) << again.out;
}

TEST_F(CliRun, InputsAndModes) {
    file("Inception.2010.1080p.mkv");
    file("deeper/Other.Film.2001.mkv");
    process::Result top = kelvora({"--api-key", "k", "--dry-run", "--no-recursive", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_TRUE(has_line(top.out, "Found 1 media file(s)")) << top.out;
    EXPECT_TRUE(has_line(top.out, "Auto-detected mode: movie"));
    EXPECT_TRUE(has_line(top.out, "    -> Inception (2010).mkv"));

    process::Result all = kelvora({"--api-key", "k", "--dry-run", "-r", "--log-dir", logs_.string(), media_.string()});
    EXPECT_TRUE(has_line(all.out, "Found 2 media file(s)")) << all.out;

    fs::path notes = file("notes.txt", "text");
    process::Result single = kelvora({"--api-key", "k", "--dry-run", "--log-dir", logs_.string(), notes.string()});
    EXPECT_EQ(single.exit_code, 0);
    EXPECT_TRUE(has_line(single.out, "Found 1 media file(s)")) << single.out;
    EXPECT_TRUE(has_line(single.out, "Auto-detected mode: movie"));

    fs::create_directories(root_ / "empty");
    process::Result none = kelvora({"--api-key", "k", (root_ / "empty").string()});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "No media files found.\n");
}

TEST_F(CliRun, FailuresSetTheExitStatus) {
    file("Breaking.Bad.S01E01.mkv");
    process::Result no_key = kelvora({media_.string()});
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "ERROR: TMDb API key required. Use --api-key or set TMDB_API_KEY environment variable.\n"
              "Get a free key at: https://www.themoviedb.org/settings/api\n");
    EXPECT_EQ(tmdb_.total_requests(), 0u);

    const std::string missing = (root_ / "nowhere").string();
    process::Result gone = kelvora({"--api-key", "k", missing});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.out, "ERROR: " + missing + " not found\n");

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"--mode", "music", "x"}, {"--conflict", "keep", "x"}, {"-o", "move", "x"}, {"--bogus", "x"}}) {
        process::Result bad = kelvora(args);
        EXPECT_EQ(bad.exit_code, 2) << (args.empty() ? "(none)" : args.front());
        EXPECT_FALSE(bad.err.empty());
    }

    // The key from the environment is used when no option gives one, and it reaches TMDb.
    testing::ScopedEnv key("TMDB_API_KEY", "env-key-42");
    process::Result env = kelvora({"--dry-run", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(env.exit_code, 0) << env.out;
    ASSERT_FALSE(tmdb_.server().requests().empty());
    EXPECT_NE(tmdb_.server().requests().front().query.find("api_key=env-key-42"), std::string::npos);
}

TEST_F(CliRun, NfoAndArtworkAfterTheRun) {
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
        return testing::Reply{200, "image:" + r.path, {{"Content-Type", "image/jpeg"}}};
    });
    file("Breaking.Bad.S01E01.mkv");
    process::Result r = kelvora({"--api-key", "k", "--nfo", "--artwork", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path show = media_ / "Breaking Bad (2008)";
    EXPECT_TRUE(has_line(r.out, "Generated 2 NFO file(s)")) << r.out;
    EXPECT_EQ(read(show / "Breaking Bad (2008).nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<tvshow>\n"
              "    <title>Breaking Bad</title>\n"
              "    <year>2008</year>\n"
              "    <plot>About Breaking Bad</plot>\n"
              "    <rating>7.5</rating>\n"
              "    <tmdbid>1396</tmdbid>\n"
              "</tvshow>\n");
    EXPECT_EQ(read(show / "Season 01" / "Breaking Bad - S01E01 - Title 1.nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<episodedetails>\n"
              "    <title>Title 1</title>\n"
              "    <showtitle>Breaking Bad</showtitle>\n"
              "    <season>1</season>\n"
              "    <episode>1</episode>\n"
              "    <plot></plot>\n"
              "    <rating>8.0</rating>\n"
              "    <aired>2008-01-20</aired>\n"
              "</episodedetails>\n");
    EXPECT_TRUE(has_line(r.out, "Downloaded 2 artwork file(s)")) << r.out;
    EXPECT_EQ(read(show / "Artwork" / "poster.jpg"), "image:/t/p/w500/poster1396.jpg");
    EXPECT_EQ(read(show / "Artwork" / "fanart.jpg"), "image:/t/p/w1280/backdrop1396.jpg");
    EXPECT_TRUE(has_line(r.out, "Done: 1 renamed, 0 skipped, 0 errors"));
}

TEST_F(CliRun, MovieModeNfoAndArtworkComeFromEachMatch) {
    tmdb_.server().on_prefix("/t/p/", [](const testing::LoggedRequest& r) {
        return testing::Reply{200, "image:" + r.path, {{"Content-Type", "image/jpeg"}}};
    });
    json& inception = tmdb_.add_movie(27205, "Inception", "2010-07-15");
    inception["poster_path"] = "/inception.jpg";
    tmdb_.movie_search("Inception", {27205});
    file("Inception.2010.1080p.mkv");
    process::Result r =
        kelvora({"--api-key", "k", "--mode", "movie", "--nfo", "--artwork", "--log-dir", logs_.string(), media_.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const fs::path folder = media_ / "Inception (2010)";
    EXPECT_TRUE(fs::exists(folder / "Inception (2010).mkv"));
    EXPECT_TRUE(has_line(r.out, "Generated 1 NFO file(s)")) << r.out;
    EXPECT_EQ(read(folder / "Inception (2010).nfo"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<movie>\n"
              "    <title>Inception</title>\n"
              "    <year>2010</year>\n"
              "    <plot>About Inception</plot>\n"
              "    <tagline></tagline>\n"
              "    <runtime>0</runtime>\n"
              "    <rating>7.0</rating>\n"
              "    <tmdbid>27205</tmdbid>\n"
              "    <director></director>\n"
              "</movie>\n");
    EXPECT_TRUE(has_line(r.out, "Downloaded 1 artwork file(s)")) << r.out;  // no backdrop at TMDb
    EXPECT_EQ(read(folder / "Artwork" / "poster.jpg"), "image:/t/p/w500/inception.jpg");
}

// Runs inside a private keyring session (see tests/support/with-keyring).
TEST(CliKeyring, KeyFromTheCredentialStore) {
    if (!std::getenv("KELVORA_KEYRING_SESSION")) GTEST_SKIP() << "needs a private keyring session";
    FakeTmdb tmdb;
    testing::ScopedEnv no_env_key("TMDB_API_KEY", std::nullopt);
    ASSERT_TRUE(credentials::write("Kelvora", "tmdb_api_key", "stored-key-7"));
    const testing::TempDir tmp;
    const fs::path folder = tmp.path();
    testing::ScopedEnv home("KELVORA_HOME", (folder / "home").string());
    std::ofstream(folder / "Show.S01E01.mkv") << "x";
    process::Result r = kelvora({"--dry-run", "--log-dir", (folder / "logs").string(), folder.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_FALSE(tmdb.server().requests().empty());
    EXPECT_NE(tmdb.server().requests().front().query.find("api_key=stored-key-7"), std::string::npos);
    credentials::erase("Kelvora", "tmdb_api_key");
}

}  // namespace
}  // namespace kelvora
