// Public within the driver. What arrived at the node of a UDP upload test
// (tests 4 and 6), beside what the driver sent: datagrams that the path
// drops after the driver's interface count in "sent" only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One second of a UDP upload test, once the node's figure for it is known.
struct UploadDelivery {
    int test = 0;
    int second = 0;  // from 1
    int32_t sentKBps = 0;
    int32_t deliveredKBps = 0;  // the recorded upload sample
    double lossPercent = 0;     // (sent - delivered) / sent, in bytes
    // False when the node gave no figure for this second (a node without
    // reports): delivered is then the driver's own figure.
    bool fromNode = false;
    // The node's meter period whose figure was taken, from 1; 0 when none.
    uint32_t nodePeriod = 0;
};

// The seconds of one UDP upload test, beside its recorded upload samples.
struct UploadDeliveryRecord {
    std::vector<int32_t> sentKBps;
    std::vector<double> lossPercent;
    // True when any second carries the node's figure.
    bool nodeReported = false;

    bool operator==(const UploadDeliveryRecord&) const = default;
};

// The status line of a UDP upload test for its newest recorded second: the
// loss, or that the upload is what the driver sent.
std::string UploadDeliveryNote(const UploadDelivery& delivery);
