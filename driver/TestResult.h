// Public within the driver. One test's samples in KB/s, or the averages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct TestResult {
    std::string name;
    std::vector<int32_t> download;
    std::vector<int32_t> upload;
    int32_t max = 0;  // largest sample stored, either direction; 0 when none

    bool operator==(const TestResult&) const = default;
};

// Index 0: the averages; 1 to 6: the test with that id.
constexpr int kResultCount = 7;
using TestResults = std::array<TestResult, kResultCount>;
