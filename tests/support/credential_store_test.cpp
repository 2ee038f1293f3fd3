/*
 * Checks the keyring credential store: a value is read back under the same service and user names,
 * a second write replaces the first, other user or service names find nothing, and erase removes
 * the entry. Without a session bus, reads find nothing and writes report failure.
 */
#include "kelvora/support/credential_store.h"

#include "fakes/fake_http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvora {
namespace {

// These run for real only inside tests/support/with-keyring (a private D-Bus session with an
// unlocked keyring); CTest runs them that way.
bool in_keyring_session() { return std::getenv("KELVORA_KEYRING_SESSION") != nullptr; }

// Reading first expects an empty keyring, so this test relies on the fresh session that
// tests/support/with-keyring gives, and it erases its entry at the end.
TEST(CredentialStore, WriteReadReplaceErase) {
    if (!in_keyring_session()) GTEST_SKIP() << "needs a private keyring session (tests/support/with-keyring)";
    EXPECT_EQ(credentials::read("Kelvora", "tmdb_api_key"), std::nullopt);
    ASSERT_TRUE(credentials::write("Kelvora", "tmdb_api_key", "first-key"));
    EXPECT_EQ(credentials::read("Kelvora", "tmdb_api_key"), "first-key");
    ASSERT_TRUE(credentials::write("Kelvora", "tmdb_api_key", "second-key"));
    EXPECT_EQ(credentials::read("Kelvora", "tmdb_api_key"), "second-key");
    EXPECT_EQ(credentials::read("Kelvora", "opensubtitles_api_key"), std::nullopt);  // other user
    EXPECT_EQ(credentials::read("Other", "tmdb_api_key"), std::nullopt);             // other service
    EXPECT_TRUE(credentials::erase("Kelvora", "tmdb_api_key"));
    EXPECT_EQ(credentials::read("Kelvora", "tmdb_api_key"), std::nullopt);
}

// This test needs no keyring session. Clearing DBUS_SESSION_BUS_ADDRESS for this scope must make
// the store unreachable: a read returns nullopt and a write returns false, and neither throws.
TEST(CredentialStore, NoSessionBusMeansNoStore) {
    testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(credentials::read("Kelvora", "tmdb_api_key"), std::nullopt);
    EXPECT_FALSE(credentials::write("Kelvora", "tmdb_api_key", "k"));
}

}  // namespace
}  // namespace kelvora
