// Public within the driver. The status line that tells how a series ended
// when it did not finish: why, and how much of the test it was in was kept.
#pragma once

#include <cstddef>
#include <string>

#include "SeriesObserver.h"

// "" for a finished series. `test` is the test current at the end (0 when
// none had begun), `secondsKept` the seconds of it that were recorded.
std::string SeriesEndLine(SeriesEnd why, int test, std::size_t secondsKept);
