// Public within the driver. What arrived at the node of a UDP upload test
// (tests 4 and 6), beside what the driver sent: datagrams that the path
// drops after the driver's interface count in "sent" only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One settled second of a UDP upload test.
struct UploadDelivery {
    int test = 0;
    int second = 0;  // from 1
    int32_t sentKBps = 0;
    int32_t deliveredKBps = 0;  // the recorded upload sample
    // (sent - delivered) / sent, in bytes; nothing when !fromNode: a second
    // without the node's figure has an unknown loss, never 0 %.
    std::optional<double> lossPercent;
    // False when no figure of the node's came for this second (a node
    // without reports, or every report that carried it lost): delivered is
    // then the driver's own figure, as sent.
    bool fromNode = false;
    // The node's meter period whose figure was taken, from 1; 0 when none.
    uint32_t nodePeriod = 0;
    // Seconds of this test settled so far with only the sent figure, this one included.
    int secondsAsSent = 0;
};

// The seconds of one UDP upload test, beside its recorded upload samples.
struct UploadDeliveryRecord {
    std::vector<int32_t> sentKBps;
    std::vector<std::optional<double>> lossPercent;  // nothing where !fromNode
    std::vector<bool> fromNode;                      // per second, as UploadDelivery::fromNode

    // Seconds whose upload sample is only the sent figure.
    int SecondsAsSent() const;
    // True when some second carries the node's figure.
    bool AnyFromNode() const;
    // True when every recorded second carries the node's figure, and there is one.
    bool AllFromNode() const;

    bool operator==(const UploadDeliveryRecord&) const = default;
};

// The status line of a UDP upload test for its newest settled second: the
// loss, or that the upload is what the driver sent, and how many seconds of
// the test are only as sent.
std::string UploadDeliveryNote(const UploadDelivery& delivery);
