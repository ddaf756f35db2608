#include "UploadDelivery.h"

#include <cstdio>

std::string UploadDeliveryNote(const UploadDelivery& delivery) {
    if (!delivery.fromNode)
        return "Upload as sent (node gives no reports)";
    char text[64];
    std::snprintf(text, sizeof(text), "Loss: %.1f %% (sent %d KB/s)", delivery.lossPercent,
                  static_cast<int>(delivery.sentKBps));
    return text;
}
