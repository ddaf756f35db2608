// Public within the driver's engine. The state of one engine's series and
// the two locks the engine's threads share. Lock order: generatorLock
// before seriesLock; neither is held while waiting for the network or the
// node.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class SeriesState {
  public:
    enum class Phase { Idle, Running };

    // Guards everything below and the parts that say they run under it (the
    // recorder, the upload deliveries' records, the latency session's
    // figures).
    mutable std::mutex seriesLock;
    // Serialises starts and stops of the generator, and the sends that end a
    // test, between the threads.
    std::mutex generatorLock;
    mutable std::condition_variable stopDone;

    Phase phase = Phase::Idle;
    uint64_t generation = 0;       // grows with every start and every stop
    uint64_t connectedSeries = 0;  // the generation whose stream client connected
    bool stopping = false;         // a thread is inside the stop steps
    int currentTest = 0;
    uint16_t testSeconds = 30;
    std::string nodeAddress;
    uint16_t nodePort = 0;
    std::vector<int> pendingTests;  // the next test last

    // Under seriesLock.
    bool RunningLocked() const { return phase == Phase::Running; }
    bool IsCurrentLocked(uint64_t series) const { return RunningLocked() && generation == series; }
    bool IsTestCurrentLocked(uint64_t series, int test) const {
        return IsCurrentLocked(series) && currentTest == test;
    }
    // The test asked for next; 0 when none is left.
    int NextPendingLocked() const { return pendingTests.empty() ? 0 : pendingTests.back(); }
    bool FromNodeLocked(const std::string& address, uint16_t port) const {
        return address == nodeAddress && port == nodePort;
    }
    // Ends a running series: idle, and a thread inside the stop steps. False
    // when none runs.
    bool BeginStopLocked();

    // Take seriesLock.
    bool IsSeriesCurrent(uint64_t series) const;
    // Blocks until no thread is inside the stop steps any more.
    void WaitForStop() const;
    // Holds seriesLock once no thread is inside the stop steps.
    std::unique_lock<std::mutex> LockOnceStopped() const;
    // The stop steps are over. Notified under the lock: a waiting destructor
    // may destroy the condition variable as soon as it sees them finished.
    void EndStop();
};
