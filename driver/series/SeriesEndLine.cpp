#include "SeriesEndLine.h"

namespace {

const char* Reason(SeriesEnd why) {
    switch (why) {
        case SeriesEnd::Finished:
            return "";
        case SeriesEnd::Stopped:
            return "The series was stopped";
        case SeriesEnd::NodeStopped:
            return "The node stopped hosting";
        case SeriesEnd::ConnectionClosed:
            return "The node's connection closed";
    }
    return "";
}

}  // namespace

std::string SeriesEndLine(SeriesEnd why, int test, std::size_t secondsKept) {
    if (why == SeriesEnd::Finished)
        return std::string();
    const std::string reason = Reason(why);
    if (test <= 0)
        return reason + " before the first test.";
    const std::string testName = "test " + std::to_string(test);
    if (secondsKept == 0)
        return reason + "; nothing of " + testName + " kept.";
    return reason + "; " + std::to_string(secondsKept) + " s of " + testName + " kept.";
}
