// Public. How the node's front-ends word the other traffic that shared its
// interface with the tests (see NodeServiceObserver::OtherTrafficMeasured).
#pragma once

#include <string>

// A figure of whole KB per second; -1 (too large to show) reads "?".
std::string RateFigureText(int kilobytes);
// The window's line, "Other traffic (KB/s): 3750 down, 0 up"; empty when
// there was none either way.
std::string OtherTrafficLine(int downloadKB, int uploadKB);
// The column of the headless period lines, ", other traffic 3750 down 0 up
// KB/s": always there, also for none, so that every line has its columns.
std::string OtherTrafficColumn(int downloadKB, int uploadKB);
