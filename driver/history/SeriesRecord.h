// Public within the driver. One series as it is kept: who ran it against
// what, when, how it ended, and every second it recorded. The JSON document
// (SeriesReport), the history store and the metrics file all read this one
// type, so that a stored series gives back what the live one wrote.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "SeriesObserver.h"
#include "TestResult.h"
#include "UploadDelivery.h"

struct SeriesRecord {
    // QUuid text without braces; the store makes one when it is empty.
    std::string id;
    std::string node;
    std::string client;
    uint16_t port = 0;
    uint16_t testSeconds = 0;
    std::string startTime;  // UTC, ISO 8601 ("2026-12-14T18:40:29Z")
    std::string captureInterface;
    uint64_t captureDrops = 0;
    SeriesEnd end = SeriesEnd::Stopped;
    std::vector<int> tests;  // the ticked tests, ascending
    // Index 0 the averages, 1 to 6 the test with that id; latency and other
    // traffic inside.
    TestResults results;
    // Tests 4 and 6: what was sent and lost beside the upload samples.
    std::array<UploadDeliveryRecord, kResultCount> deliveries;
    std::string programVersion;
    IdleLatency idleLatency;
    // Per test, when each recorded second ended (CLOCK_REALTIME ns, the
    // capture's clock). Known for a series this program ran; a results file
    // has no times.
    std::array<std::vector<int64_t>, kResultCount> secondEndsNs;
    // What makes two records the same series for the store (an import of
    // the same file twice). Empty: the store takes ContentFingerprint().
    std::string fingerprint;

    bool operator==(const SeriesRecord&) const = default;
};

// A digest (SHA-256, hex) of everything in the record but its id and its
// fingerprint: the same series gives the same text, on any machine.
std::string ContentFingerprint(const SeriesRecord& record);

// The mean of the samples; 0 for none.
double SampleAverage(const std::vector<int32_t>& samples);
// The largest sample; 0 for none.
int32_t SampleMax(const std::vector<int32_t>& samples);

// A digest of the results alone (names and every list of every index), for
// a series made from a results file, which holds nothing else: importing
// the same results twice, from any file, then keeps them once. Set it as
// the record's fingerprint.
std::string ResultsFingerprint(const TestResults& results);

// "finished", "stopped", "node_stopped" or "connection_closed".
const char* SeriesEndName(SeriesEnd end);
// The reverse of SeriesEndName; false for any other text.
bool SeriesEndFromName(const std::string& name, SeriesEnd* end);
