#include "kelvora/support/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvora {
namespace {

TEST(SharedLibrary, ResolvesFunctionsOfALibraryOpenedOnDemand) {
    SharedLibrary libm("libm.so.6");
    ASSERT_TRUE(libm.loaded()) << libm.error();
    double (*cosine)(double) = nullptr;
    ASSERT_TRUE(libm.get(cosine, "cos"));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

    double (*missing)(double) = nullptr;
    EXPECT_FALSE(libm.get(missing, "kelvora_no_such_function"));
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(libm.error().find("kelvora_no_such_function"), std::string::npos) << libm.error();
}

TEST(SharedLibrary, AMissingLibrarySaysWhyAndResolvesNothing) {
    SharedLibrary none("libkelvora-no-such-library.so.9");
    EXPECT_FALSE(none.loaded());
    EXPECT_NE(none.error().find("libkelvora-no-such-library.so.9"), std::string::npos) << none.error();
    int (*fn)() = nullptr;
    EXPECT_FALSE(none.get(fn, "anything"));
    EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace kelvora
