// Internal to the results-file tests and fuzzers: the records as the driver
// holds them right after start-up, every one named and empty.
#pragma once

#include "ResultsFile.h"

inline TestResults ResetRecords() {
    TestResults results{};
    const char* names[kResultCount] = {"Test Averages",
                                       "TCP - Upload test",
                                       "TCP - Download test",
                                       "TCP - Upload/Download test",
                                       "UDP - Upload test",
                                       "UDP - Download test",
                                       "UDP - Upload/Download test"};
    for (int i = 0; i < kResultCount; ++i) {
        results[i].name = names[i];
    }
    return results;
}
