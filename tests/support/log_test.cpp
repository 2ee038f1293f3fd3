#include "fakes/log_capture.h"
#include "kelvora/support/log.h"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(Log, EngineWritesThroughOneLoggerNamedKelvora) {
    testing::LogCapture capture;
    log().warn("Cache save failed: {}", "disk full");
    log().debug("detail");
    EXPECT_EQ(log_ptr()->name(), "kelvora");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"warning: Cache save failed: disk full", "debug: detail"}));
}

}  // namespace
}  // namespace kelvora
