// Public within the driver. The other-traffic column at the end of the
// headless driver's per-second lines, after the latency column.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class OtherTrafficColumn {
  public:
    // Meter's thread: a period's other traffic in KB/s
    // (SeriesObserver::OnOtherTraffic).
    void Note(int test, int download, int upload);

    // The column for the next line of `test`: the figures noted last for
    // that test. They show on one line only; a line with nothing newer of
    // its test shows "-".
    std::string Take(int test);

    // Every line column has this form; "-" for a figure there is none of.
    static std::string Format(std::optional<int> download, std::optional<int> upload);

  private:
    struct Figures {
        int test = 0;
        int download = 0;
        int upload = 0;
    };

    std::mutex lock;
    std::optional<Figures> newest;  // not yet shown
};
