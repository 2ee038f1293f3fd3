/*
 * Checks loading a shared library by name at run time and binding its symbols to typed function
 * pointers. SharedLibrary::get fills the pointer and returns true when the symbol resolves.
 * Otherwise it leaves the pointer null and puts a reason naming the symbol in error(). A library
 * that failed to load resolves nothing. LoadedApi binds a table of member-pointer and symbol-name
 * pairs, and api() is non-null only when every entry resolved.
 */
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
    // A failed lookup leaves the pointer null, so a caller cannot call through a half-bound
    // pointer.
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

struct MathApi {
    double (*cosine)(double) = nullptr;
    double (*power)(double, double) = nullptr;
};

TEST(LoadedApi, FillsEveryFunctionOfItsTableOrNone) {
    const LoadedApi<MathApi> math("libm.so.6", {{&MathApi::cosine, "cos"}, {&MathApi::power, "pow"}});
    ASSERT_NE(math.api(), nullptr) << math.error();
    EXPECT_DOUBLE_EQ(math.api()->cosine(0.0), 1.0);
    EXPECT_DOUBLE_EQ(math.api()->power(2.0, 10.0), 1024.0);
    // After full success, error() is empty.
    EXPECT_EQ(math.error(), "");

    // One missing function makes the whole interface unavailable, and the reason names it.
    const LoadedApi<MathApi> partial("libm.so.6", {{&MathApi::cosine, "cos"}, {&MathApi::power, "kelvora_no_pow"}});
    // cos resolved, but the table as a whole is withheld because pow's entry did not.
    EXPECT_EQ(partial.api(), nullptr);
    EXPECT_NE(partial.error().find("kelvora_no_pow"), std::string::npos) << partial.error();

    // As the engine keeps one: made once, never destroyed.
    static const LoadedApi<MathApi>& none =
        load_api<MathApi>("libkelvora-no-such-library.so.9", {{&MathApi::cosine, "cos"}});
    // A library that never loads shows up as a null api() and an error() naming the library file.
    EXPECT_EQ(none.api(), nullptr);
    EXPECT_NE(none.error().find("libkelvora-no-such-library.so.9"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace kelvora
