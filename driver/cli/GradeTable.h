// Public within the driver. The lines after a series' closing table that
// grade the delay each test's load added, and the series (its worst test),
// as `--history show` prints them too.
#pragma once

#include <string>
#include <vector>

#include "TestResult.h"

// A line per test, "-" for a test without latency, then the series'; a
// single line saying there is no grade when the idle median is missing.
// Starts with a line end, as ResultsTable does.
std::string GradeTable(const std::vector<int>& tests, const TestResults& results,
                       SecondFigure idleMedianMs);
