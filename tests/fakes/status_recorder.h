#pragma once
// Collects the status lines an engine operation reports, for the tests to look at.

#include "kelvora/support/progress.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kelvora::testing {

struct Recorder {
    std::vector<std::string> lines;
    StatusCallback callback() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

}  // namespace kelvora::testing
