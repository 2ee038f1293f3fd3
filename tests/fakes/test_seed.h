#pragma once
// The seed of the randomised tests: KELVORA_TEST_SEED when it is set (to replay a failure), a fresh
// random one otherwise. A test that uses it shows it with every failure through TestSeed's trace:
//
//     const testing::TestSeed seed;
//     std::mt19937 rng(seed.value());

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace kelvora::testing {

inline std::uint32_t test_seed() {
    if (const char* text = std::getenv("KELVORA_TEST_SEED"); text && *text) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (*end != '\0' || value > 0xFFFFFFFFull)
            throw std::invalid_argument(std::string("KELVORA_TEST_SEED is not a 32-bit decimal number: ") + text);
        return static_cast<std::uint32_t>(value);
    }
    return std::random_device{}();
}

// Picks the seed and, while it lives, adds "KELVORA_TEST_SEED=<seed>" to every failure message.
class TestSeed {
public:
    TestSeed()
        : value_(test_seed()), trace_(__FILE__, __LINE__, "replay with KELVORA_TEST_SEED=" + std::to_string(value_)) {}
    std::uint32_t value() const { return value_; }

private:
    std::uint32_t value_;
    ::testing::ScopedTrace trace_;
};

}  // namespace kelvora::testing
