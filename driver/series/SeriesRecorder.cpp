#include "SeriesRecorder.h"

#include "ResultGraph.h"
#include "protocol/TestProtocol.h"

namespace {
constexpr const char* kAveragesName = "Test Averages";
}  // namespace

SeriesRecorder::SeriesRecorder() {
    Reset();
}

void SeriesRecorder::Reset() {
    for (int index = 0; index < kResultCount; ++index) {
        results[index] = TestResult{};
        results[index].name = index == 0 ? kAveragesName : TestTitle(index);
        secondEndsNs[index].clear();
    }
}

std::vector<int64_t> SeriesRecorder::SecondEndsNs(int test) const {
    if (test < kFirstTestId || test > kLastTestId)
        return {};
    return secondEndsNs[static_cast<size_t>(test)];
}

void SeriesRecorder::NoteSecond(int test, int64_t periodEndNs, int32_t otherDownload,
                                int32_t otherUpload) {
    TestResult& record = Record(test);
    secondEndsNs[static_cast<size_t>(test)].push_back(periodEndNs);
    record.otherTraffic.download.push_back(otherDownload);
    record.otherTraffic.upload.push_back(otherUpload);
}

bool SeriesRecorder::RecordFlowRtt(int test, size_t second, std::optional<float> medianMs,
                                   bool noRtt) {
    TestResult& record = Record(test);
    if (!noRtt) {
        // A list without a single round trip stays empty, so that a test
        // whose flow gave none records (and saves) no flow RTT at all; once
        // one came, the seconds before it read as without a figure.
        std::vector<SecondFigure>& figures = record.latency.flowRttMs;
        if (medianMs || !figures.empty())
            figures.resize(second);
        if (medianMs && second > 0)
            figures[second - 1] = medianMs;
        return false;
    }
    // Seconds recorded before the flow showed it were empty: none is kept.
    record.latency.flowRttMs.clear();
    const bool tell = !flowRttUnavailableTold;
    flowRttUnavailableTold = true;
    return tell;
}

LatencyRecord& SeriesRecorder::GrownLatency(int test, size_t seconds) {
    LatencyRecord& latency = Record(test).latency;
    for (auto* figures : {&latency.medianMs, &latency.p95Ms, &latency.probeLossPercent}) {
        if (figures->size() < seconds)
            figures->resize(seconds);
    }
    return latency;
}

void SeriesRecorder::RecomputeAverages(uint16_t testSeconds) {
    ComputeAverages(results, testSeconds);
}

bool SeriesRecorder::RedrawAfterReport(int currentTest, uint16_t testSeconds) {
    const int selected = selectedGraph.load();
    if (selected == currentTest)
        return true;
    if (selected != 0)
        return false;
    RecomputeAverages(testSeconds);
    return true;
}
