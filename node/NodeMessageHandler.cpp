#include "NodeMessageHandler.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <QLabel>

#include "NodeMainDialog.h"
#include "measure/TrafficMeter.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CServer.h"

namespace {

// The driver reads an echo only when a receive returns it alone. Load
// written right behind it would share that receive, so the stream stays
// quiet for a moment after an echo that starts a stream run.
constexpr auto kEchoAlonePause = std::chrono::milliseconds(100);

// Bytes of one period to whole KB (1000 bytes), truncated toward zero; a
// value that does not fit an int counts as negative and is not shown.
int KilobytesOf(float bytes) {
    const auto kilobytes = static_cast<float>(static_cast<double>(bytes) / 1000.0);
    if (!(kilobytes > -2147483648.0f && kilobytes < 2147483648.0f))
        return -1;
    return static_cast<int>(kilobytes);
}

}  // namespace

void OnDriverMessage(int slot, const char* data, int length) {
    if (NodeMainDialog* dialog = theNodeDialog)
        dialog->HandleDriverMessage(slot, data, length);
}

void OnNodeDatagram(const char*, int, std::string, uint16_t) {
    // The drivers' datagrams are measured by capture, not read.
}

void OnNodeCapture(const char* data, int length) {
    if (NodeMainDialog* dialog = theNodeDialog)
        dialog->HandleCapture(data, length);
}

void OnNodeMeterReport(int kind, float first, float second) {
    if (NodeMainDialog* dialog = theNodeDialog)
        dialog->HandleMeterReport(kind, first, second);
}

void NodeMainDialog::HandleDriverMessage(int slot, const char* data, int length) {
    // Test load of the upload tests arrives here too: one comparison drops it.
    if (length > kLengthMessageSize)
        return;
    const auto message = static_cast<int8_t>(data[0]);
    if ((message < 0 || message > kLastTestId) && message != kLengthMessageTag)
        return;

    std::lock_guard lock(handlerLock);
    if (stopping)
        return;
    const char echo = data[0];
    switch (message) {
        case kStopMessage:
            generator->Stop(false);
            server->CloseClient(slot);
            ShowCount();
            ZeroRates();
            break;
        case TcpUpload:
            server->Send(slot, &echo, 1);
            break;
        case TcpDownload:
            // A run still going (a repeated message) would glue its load to
            // the echo; Start would end it a moment later anyway.
            generator->Stop(false);
            server->Send(slot, &echo, 1);
            std::this_thread::sleep_for(kEchoAlonePause);
            generator->Start(testSeconds, slot, StreamMode, std::string(), 0);
            break;
        case TcpUploadDownload:
            generator->Stop(false);
            server->Send(slot, &echo, 1);
            std::this_thread::sleep_for(kEchoAlonePause);
            generator->Start(testSeconds, slot, StreamMode, std::string(), 0);
            break;
        case UdpUpload:
            generator->Stop(false);
            server->Send(slot, &echo, 1);
            break;
        case UdpDownload:
            server->Send(slot, &echo, 1);
            generator->Start(testSeconds, slot, DatagramMode, server->GetClientAddress(slot),
                             nodePort);
            break;
        case UdpUploadDownload:
            generator->Stop(false);
            server->Send(slot, &echo, 1);
            generator->Start(testSeconds, slot, DatagramMode, server->GetClientAddress(slot),
                             nodePort);
            break;
        case kLengthMessageTag:
            // Short blocks read zeros here: the receive buffer is zero-filled.
            testSeconds = ReadLengthMessage(data);
            ShowCount();
            ZeroRates();
            break;
    }
}

void NodeMainDialog::HandleCapture(const char* data, int length) {
    meter->CountDatagram(data, length);
}

void NodeMainDialog::HandleMeterReport(int kind, float first, float second) {
    if (kind != DataBytes)
        return;
    const int download = KilobytesOf(first);
    const int upload = KilobytesOf(second);
    std::lock_guard lock(reportLock);
    if (!showReports)
        return;
    if (download >= 0)
        PostText(downloadText, kDownloadText, QString::number(download));
    if (upload >= 0)
        PostText(uploadText, kUploadText, QString::number(upload));
}
