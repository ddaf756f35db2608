// Public within the driver's engine. The records of one engine's last
// series: each test's samples, when its seconds ended, its flow RTT and
// latency seconds, the averages, and which graph is shown. Plain data: every
// call but the graph selection is made under the series lock (SeriesState).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "TestResult.h"

class SeriesRecorder {
  public:
    SeriesRecorder();

    // Fresh records, named, with no second.
    void Reset();
    // A loaded file's records (or a test's).
    void Replace(const TestResults& replacement) { results = replacement; }
    const TestResults& Results() const { return results; }
    TestResult& Record(int test) { return results[static_cast<size_t>(test)]; }
    const TestResult& RecordAt(int index) const { return results.at(static_cast<size_t>(index)); }
    // When each recorded second of `test` ended; empty but for tests 1 to 6.
    std::vector<int64_t> SecondEndsNs(int test) const;

    // A recorded second of `test` ended at `periodEndNs` (realtime ns), while
    // the captured interface carried this much other traffic (KB/s).
    void NoteSecond(int test, int64_t periodEndNs, int32_t otherDownload, int32_t otherUpload);
    // A test begins: its lack of flow RTT has not been told yet.
    void BeginTest() { flowRttUnavailableTold = false; }
    // In each recorded second of a TCP test (`second` from 1): records the
    // period's flow RTT, or, once the flow is known to give none (`noRtt`),
    // none at all; true when the observer is to be told so (once per test).
    bool RecordFlowRtt(int test, size_t second, std::optional<float> medianMs, bool noRtt);
    // The latency lists of `test`, with room for `seconds`.
    LatencyRecord& GrownLatency(int test, size_t seconds);

    void RecomputeAverages(uint16_t testSeconds);
    // After a report in `currentTest`: whether the graph shown changed (the
    // averages are taken again while they are shown).
    bool RedrawAfterReport(int currentTest, uint16_t testSeconds);

    // The graph tab shown: 0 the averages, 1 to 6 a test. Any thread.
    std::atomic<int> selectedGraph{0};

  private:
    TestResults results;
    std::array<std::vector<int64_t>, kResultCount> secondEndsNs;
    // The running test's lack of flow RTT has been reported.
    bool flowRttUnavailableTold = false;
};
