// Public within the driver. The latency column at the end of the headless
// driver's per-second lines, and the idle latency the series reported.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "SeriesObserver.h"

class LatencyColumn {
  public:
    // Meter's thread: a recorded second's figures (SeriesObserver::OnLatency).
    void Note(const LatencySecond& figures);

    // The column for the next line of `test`: the median under load of the
    // newest second noted for that test, and for the TCP tests the flow's
    // round-trip time, each "-" when there is none. A second shows on one
    // line only, so a line with no newer second shows "-". Then the test's
    // bufferbloat grade over the seconds noted for it so far ("-" before
    // its first median, or without an idle median).
    std::string Take(int test);

    // The idle latency of the newest second noted (none before the first).
    IdleLatency Idle() const;

    // Every line column has this form; a figure in ms with one decimal, the
    // grade's name padded to two characters.
    static std::string Format(int test, SecondFigure medianMs, SecondFigure flowRttMs,
                              const std::string& grade);

  private:
    mutable std::mutex lock;
    std::optional<LatencySecond> newest;  // not yet shown
    IdleLatency idle;
    // The medians of the newest test's seconds so far, which its grade is
    // taken from, and that test.
    int gradedTest = 0;
    LatencyRecord gradedSeconds;
    std::string grade = "-";  // as last taken for gradedTest
};
