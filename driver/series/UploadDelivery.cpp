#include "UploadDelivery.h"

#include <algorithm>
#include <cstdio>

int UploadDeliveryRecord::SecondsAsSent() const {
    return static_cast<int>(std::count(fromNode.begin(), fromNode.end(), false));
}

bool UploadDeliveryRecord::AnyFromNode() const {
    return std::find(fromNode.begin(), fromNode.end(), true) != fromNode.end();
}

bool UploadDeliveryRecord::AllFromNode() const {
    return !fromNode.empty() && SecondsAsSent() == 0;
}

std::string UploadDeliveryNote(const UploadDelivery& delivery) {
    // One short line: the sent figure gives way to the count of seconds that
    // have only it, which matters more then.
    char text[96];
    if (!delivery.fromNode || !delivery.lossPercent) {
        std::snprintf(text, sizeof(text), "No node figure: %d s only as sent",
                      delivery.secondsAsSent);
    } else if (delivery.secondsAsSent > 0) {
        std::snprintf(text, sizeof(text), "Loss: %.1f %%; %d s only as sent", *delivery.lossPercent,
                      delivery.secondsAsSent);
    } else {
        std::snprintf(text, sizeof(text), "Loss: %.1f %% (sent %d KB/s)", *delivery.lossPercent,
                      static_cast<int>(delivery.sentKBps));
    }
    return text;
}
