// Public within the driver. One test's samples in KB/s, or the averages.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A figure of one second (ms or percent); nothing where the second has none.
using SecondFigure = std::optional<float>;

// The round-trip delay under the test's load, one entry per recorded second
// (index as in TestResult::download); every list is empty when nothing was
// measured.
struct LatencyRecord {
    // Small probe datagrams the node returns at once: median and 95th
    // percentile round-trip time, and the share of probes that never came back.
    std::vector<SecondFigure> medianMs;
    std::vector<SecondFigure> p95Ms;
    std::vector<SecondFigure> probeLossPercent;
    // TCP tests: the median round-trip time of the test's own flow, taken
    // from the capture by the TCP timestamps it carries.
    std::vector<SecondFigure> flowRttMs;

    bool Empty() const {
        return medianMs.empty() && p95Ms.empty() && probeLossPercent.empty() && flowRttMs.empty();
    }
    bool operator==(const LatencyRecord&) const = default;
};

// The round-trip delay with no load, measured before the first test.
struct IdleLatency {
    SecondFigure medianMs;
    SecondFigure p95Ms;

    bool operator==(const IdleLatency&) const = default;
};

// What else the captured interface carried beside the test's own datagrams,
// in KB/s by the direction the capture saw it take, one entry per recorded
// second (index as in TestResult::download). Both lists are empty where it
// was not measured: a results file, a series stored before it was kept.
struct OtherTraffic {
    std::vector<int32_t> download;
    std::vector<int32_t> upload;

    bool Empty() const { return download.empty() && upload.empty(); }
    bool operator==(const OtherTraffic&) const = default;
};

struct TestResult {
    std::string name;
    std::vector<int32_t> download;
    std::vector<int32_t> upload;
    int32_t max = 0;  // largest sample stored, either direction; 0 when none
    LatencyRecord latency;
    // Not a sample of the test: never in `max` nor in the averages.
    OtherTraffic otherTraffic;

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

// The median of the seconds that have a finite figure; nothing when none
// has. The figure a whole test is summed up by (its latency, its loss).
inline std::optional<double> MedianOfSeconds(const std::vector<SecondFigure>& seconds) {
    std::vector<double> values;
    for (const SecondFigure& figure : seconds) {
        if (figure && std::isfinite(*figure))
            values.push_back(*figure);
    }
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    if (values.size() % 2 == 1)
        return values[middle];
    return (values[middle - 1] + values[middle]) / 2.0;
}

// Index 0: the averages; 1 to 6: the test with that id.
constexpr int kResultCount = 7;
using TestResults = std::array<TestResult, kResultCount>;
