// Public within the driver. One test's samples in KB/s, or the averages.
#pragma once

#include <algorithm>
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

// The largest sample of either direction, 0 when there is none (or none
// above 0). A sample can be replaced after it was recorded (a stand-in
// figure by the node's), so a maximum is always taken anew from the samples
// rather than kept as a running value.
inline int32_t LargestSample(const TestResult& record) {
    int32_t largest = 0;
    for (const auto* samples : {&record.download, &record.upload}) {
        for (const int32_t sample : *samples)
            largest = std::max(largest, sample);
    }
    return largest;
}

// Index 0: the averages; 1 to 6: the test with that id.
constexpr int kResultCount = 7;
using TestResults = std::array<TestResult, kResultCount>;
