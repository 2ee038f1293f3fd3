// The per-user home of both front ends: which folder each environment gives, and which of them the
// desktop program creates.

#include "kelvora/support/app_home.h"

#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(AppHome, KelvoraHomeThenXdgConfigThenHomeConfig) {
    struct Case {
        const char* name;
        std::optional<std::string> kelvora_home, xdg, home;
        std::string expected;
    };
    const Case cases[] = {
        {"KELVORA_HOME wins", "/srv/k", "/x", "/h", "/srv/k"},
        {"empty KELVORA_HOME is not set", "", "/x", "/h", "/x/Kelvora"},
        {"XDG_CONFIG_HOME", std::nullopt, "/x", "/h", "/x/Kelvora"},
        {"a relative XDG_CONFIG_HOME is ignored", std::nullopt, "rel", "/h", "/h/.config/Kelvora"},
        {"HOME", std::nullopt, std::nullopt, "/h", "/h/.config/Kelvora"},
    };
    // APPDATA names the per-user folder on Windows only.
    ScopedEnv appdata("APPDATA", "/appdata");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv k("KELVORA_HOME", c.kelvora_home), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
        EXPECT_EQ(app_home_dir(), fs::path(c.expected));
        EXPECT_EQ(cache_path_for(), fs::path(c.expected) / "tmdb_cache.json");
        EXPECT_EQ(log_dir_or_default(), fs::path(c.expected) / "logs");
        EXPECT_EQ(cache_path_for("/chosen"), fs::path("/chosen/tmdb_cache.json"));
        EXPECT_EQ(log_dir_or_default("/chosen"), fs::path("/chosen"));
    }
}

// The desktop program's folder is the command line's, on real folders: the per-user folder is
// created with its parents, KELVORA_HOME is taken as it is, and the program's own folder (which
// only Windows considers) and APPDATA change nothing here.
TEST(AppHome, TheDesktopProgramUsesTheSameFolderAndCreatesThePerUserOne) {
    testing::TempDir tmp;
    const fs::path program = tmp / "program";
    fs::create_directories(program);
    struct Case {
        const char* name;
        std::optional<std::string> kelvora_home, xdg;
        fs::path expected;
        bool created;
    };
    const Case cases[] = {
        {"KELVORA_HOME", (tmp / "k").string(), (tmp / "x").string(), tmp / "k", false},
        {"XDG_CONFIG_HOME", std::nullopt, (tmp / "x").string(), tmp / "x" / "Kelvora", true},
        {"HOME", std::nullopt, std::nullopt, tmp / "home" / ".config" / "Kelvora", true},
    };
    ScopedEnv appdata("APPDATA", (tmp / "appdata").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv k("KELVORA_HOME", c.kelvora_home), x("XDG_CONFIG_HOME", c.xdg), h("HOME", (tmp / "home").string());
        for (const fs::path& given : {fs::path(), program}) {
            fs::remove_all(c.expected);
            EXPECT_EQ(desktop_home_dir(given), c.expected);
            EXPECT_EQ(app_home_dir(), c.expected);
            EXPECT_EQ(fs::is_directory(c.expected), c.created);
        }
    }
    EXPECT_FALSE(fs::exists(tmp / "appdata"));
    EXPECT_TRUE(fs::is_empty(program));
}

}  // namespace
}  // namespace kelvora
