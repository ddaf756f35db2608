// The window's status line of a UDP upload test: the loss of the newest
// settled second, and how many seconds have only the sent figure.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "UploadDelivery.h"

namespace {

struct NoteRow {
    const char* name;
    bool fromNode;
    std::optional<double> loss;
    int32_t sentKBps;
    int secondsAsSent;
    const char* note;
};

class UploadDeliveryNoteTest : public ::testing::TestWithParam<NoteRow> {};

TEST_P(UploadDeliveryNoteTest, NamesTheLossOrTheSecondsOnlyAsSent) {
    const NoteRow& row = GetParam();
    UploadDelivery delivery;
    delivery.fromNode = row.fromNode;
    delivery.lossPercent = row.loss;
    delivery.sentKBps = row.sentKBps;
    delivery.secondsAsSent = row.secondsAsSent;
    EXPECT_EQ(UploadDeliveryNote(delivery), row.note);
}

INSTANTIATE_TEST_SUITE_P(Notes, UploadDeliveryNoteTest,
                         ::testing::Values(NoteRow{"everySecondFromTheNode", true, 95.654, 286834,
                                                   0, "Loss: 95.7 % (sent 286834 KB/s)"},
                                           NoteRow{"noLoss", true, 0.0, 12331, 0,
                                                   "Loss: 0.0 % (sent 12331 KB/s)"},
                                           NoteRow{"someSecondsOnlyAsSent", true, 94.1, 230000, 3,
                                                   "Loss: 94.1 %; 3 s only as sent"},
                                           NoteRow{"thisSecondOnlyAsSent", false, std::nullopt,
                                                   230000, 4, "No node figure: 4 s only as sent"},
                                           NoteRow{"nodeWithoutReports", false, std::nullopt,
                                                   398614, 1, "No node figure: 1 s only as sent"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
