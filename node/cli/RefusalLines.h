// Public. The log lines of refused connections, at most one a second: a port
// scan, or a stranger that reconnects as fast as it can, must not fill the
// log. Refusals inside the second after a line are only counted, and the
// count goes out with the next line, or on its own once the second is over.
// Callable from any thread; the time is handed in, so that a test can make
// its own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

class RefusalLines {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kSpacing = std::chrono::seconds(1);

    // A connection from `address` was refused at `now`: its line, or nothing
    // when the last line is less than kSpacing old (it is counted instead).
    std::optional<std::string> Refused(const std::string& address, Clock::time_point now);
    // Now and then (each meter period): the count of refusals left out, once
    // kSpacing has passed since the last line; nothing when none was.
    std::optional<std::string> LeftOut(Clock::time_point now);

  private:
    bool LineDue(Clock::time_point now) const;
    std::string TakeCount();

    std::mutex lock;
    std::optional<Clock::time_point> lastLine;
    int leftOut = 0;
};
