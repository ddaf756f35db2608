#include "RefusalLines.h"

std::optional<std::string> RefusalLines::Refused(const std::string& address,
                                                 Clock::time_point now) {
    std::lock_guard guard(lock);
    if (!LineDue(now)) {
        ++leftOut;
        return std::nullopt;
    }
    lastLine = now;
    std::string line = "driver " + address + " refused";
    if (leftOut > 0)
        line += " (and " + TakeCount() + " not shown)";
    return line;
}

std::optional<std::string> RefusalLines::LeftOut(Clock::time_point now) {
    std::lock_guard guard(lock);
    if (leftOut == 0 || !LineDue(now))
        return std::nullopt;
    lastLine = now;
    const bool one = leftOut == 1;
    return TakeCount() +
           (one ? " more driver refused, not shown" : " more drivers refused, not shown");
}

bool RefusalLines::LineDue(Clock::time_point now) const {
    return !lastLine || now - *lastLine >= kSpacing;
}

std::string RefusalLines::TakeCount() {
    const std::string count = std::to_string(leftOut);
    leftOut = 0;
    return count;
}
