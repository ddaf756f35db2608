#include "NodeMessageHandler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "NodeService.h"
#include "ProbeTurnaround.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

namespace {

// A driver may read an echo only when a receive returns it alone. Load
// written right behind it would share that receive, so the stream stays
// quiet for a moment after an echo that starts a stream run.
constexpr auto kEchoAlonePause = std::chrono::milliseconds(100);

// Bytes of one period to whole KB (1000 bytes), truncated toward zero; a
// value that does not fit an int counts as negative and is not shown.
// Network byte order; 0 for anything but a dotted IPv4 address (a slot
// whose peer had gone before it was named).
uint32_t Ipv4SourceOf(const std::string& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return 0;
    return parsed.s_addr;
}

int KilobytesOf(float bytes) {
    const auto kilobytes = static_cast<float>(static_cast<double>(bytes) / 1000.0);
    if (!(kilobytes > -2147483648.0f && kilobytes < 2147483648.0f))
        return -1;
    return static_cast<int>(kilobytes);
}

}  // namespace

void OnDriverMessage(int slot, const char* data, int length) {
    if (NodeService* service = theNodeService)
        service->HandleDriverMessage(slot, data, length);
}

void OnDriverConnection(int slot, bool connected) {
    if (NodeService* service = theNodeService)
        service->HandleConnection(slot, connected);
}

void OnNodeDatagram(const char* data, int length, std::string fromAddress, uint16_t fromPort,
                    int64_t arrivedAtNs) {
    // The drivers' test load is measured by capture, not read; only their
    // latency probes are answered.
    if (length != LatencyProbe::kSize)
        return;
    if (NodeService* service = theNodeService)
        service->HandleDatagram(data, length, fromAddress, fromPort, arrivedAtNs);
}

void OnNodeCapture(const char* data, int length) {
    if (NodeService* service = theNodeService)
        service->HandleCapture(data, length);
}

void OnNodeMeterReport(int kind, float first, float second) {
    if (NodeService* service = theNodeService)
        service->HandleMeterReport(kind, first, second);
}

void NodeService::HandleDriverMessage(int slot, const char* data, int length) {
    // Test load of the upload tests arrives here too, alone or around messages.
    for (const ControlMessage& message : driverMessages.Read(data, length)) {
        if (!HandleControlMessage(slot, message))
            return;
    }
}

bool NodeService::HandleControlMessage(int slot, const ControlMessage& controlMessage) {
    const int message = controlMessage.tag;
    std::lock_guard lock(handlerLock);
    if (stopping)
        return false;
    const char echo = static_cast<char>(controlMessage.tag);
    const bool loadWentToSlot = generatorSlot == slot && generator->IsRunning();
    if (message != kStopMessage && message != kLengthMessageTag)
        BeginReportsFor(slot, message);
    switch (message) {
        case kStopMessage:
            generator->Stop(false);
            generatorSlot = -1;
            EndReportsOf(slot);
            server->CloseClient(slot);
            ReportCount();
            return false;
        case TcpUpload:
            SendEchoAlone(slot, echo, loadWentToSlot);
            break;
        case TcpDownload:
            // A run still going (a repeated message) would glue its load to
            // the echo; Start would end it a moment later anyway.
            generator->Stop(false);
            SendEchoAlone(slot, echo, loadWentToSlot);
            std::this_thread::sleep_for(kEchoAlonePause);
            StartGeneratorFor(slot, StreamMode, std::string(), 0);
            break;
        case TcpUploadDownload:
            generator->Stop(false);
            SendEchoAlone(slot, echo, loadWentToSlot);
            std::this_thread::sleep_for(kEchoAlonePause);
            StartGeneratorFor(slot, StreamMode, std::string(), 0);
            break;
        case UdpUpload:
            generator->Stop(false);
            generatorSlot = -1;
            SendEchoAlone(slot, echo, loadWentToSlot);
            break;
        case UdpDownload:
            SendEchoAlone(slot, echo, loadWentToSlot);
            StartGeneratorFor(slot, DatagramMode, server->GetClientAddress(slot), nodePort);
            break;
        case UdpUploadDownload:
            generator->Stop(false);
            SendEchoAlone(slot, echo, loadWentToSlot);
            StartGeneratorFor(slot, DatagramMode, server->GetClientAddress(slot), nodePort);
            break;
        case kLengthMessageTag:
            testSeconds = controlMessage.testSeconds;
            reports.OnLength(slot, testSeconds);
            ReportCount();
            break;
    }
    return true;
}

void NodeService::SendEchoAlone(int slot, char echo, bool loadWentToSlot) {
    // Glued to the end of earlier load the echo may not be read as one:
    // the driver would ask again, and every restart of the load would bury
    // the next echo the same way. So it waits until that load has been
    // taken in, and then a moment more, for the driver to read what its
    // host took in. Load of a run still going to this driver is not waited
    // for (it would not end).
    const bool loadStillGoes = generatorSlot == slot && generator->IsRunning();
    if (!loadStillGoes) {
        const bool waited =
            WaitUntilSlotTakenIn(*server, slot, std::chrono::steady_clock::now() + kTakenInLimit);
        if (waited || loadWentToSlot)
            std::this_thread::sleep_for(kEchoAlonePause);
    }
    server->Send(slot, &echo, 1);
}

void NodeService::StartGeneratorFor(int slot, uint8_t mode, const std::string& address,
                                    uint16_t port) {
    generator->Start(testSeconds, slot, mode, address, port);
    generatorSlot = slot;
}

void NodeService::BeginReportsFor(int slot, int test) {
    // The previous run's copies still due must not follow the new run's
    // first report. Reports go where this driver's UDP download load would
    // go: its Client IP and the node's port, on which it listens in every
    // test; its arrivals are counted by that same address.
    EndReportsOf(slot);
    reports.OnTest(slot, test, testSeconds, server->GetClientAddress(slot), nodePort);
}

void NodeService::EndReportsOf(int slot) {
    reports.End(slot);
    reportSender.Cancel(slot);
}

void NodeService::EndAllReports() {
    reports.EndAll();
    reportSender.CancelAll();
}

void NodeService::ReportCount() {
    observer.ClientCountChanged(server->CountClients());
    observer.RatesReset();
}

void NodeService::HandleConnection(int slot, bool connected) {
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSlotCount)
        return;
    std::string address;
    {
        std::lock_guard lock(driversLock);
        if (connected) {
            driverAddresses[slot] = server->GetClientAddress(slot);
            driverSources[slot] = Ipv4SourceOf(driverAddresses[slot]);
            ++connectedDrivers;
        } else {
            driverSources[slot] = 0;
            --connectedDrivers;
        }
        address = driverAddresses[slot];
        UpdateTestPeers();
    }
    if (connected) {
        observer.DriverConnected(slot, address);
        return;
    }
    {
        // Load for a driver that has gone reaches nobody: its run ends now,
        // not at its own deadline. A run another driver asked for goes on.
        std::lock_guard lock(handlerLock);
        if (!stopping && generatorSlot == slot) {
            generator->Stop(false);
            generatorSlot = -1;
        }
        reports.OnConnectionEnded(slot);
        reportSender.Cancel(slot);
    }
    observer.DriverLeft(slot, address);
}

void NodeService::UpdateTestPeers() {
    std::vector<std::string> peers;
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (driverSources[slot] != 0)
            peers.push_back(driverAddresses[slot]);
    }
    capture->SetTestPeers(peers);
}

bool NodeService::IsConnectedDriver(const std::string& address) const {
    const uint32_t source = Ipv4SourceOf(address);
    if (source == 0)
        return false;
    std::lock_guard lock(driversLock);
    return std::find(driverSources.begin(), driverSources.end(), source) != driverSources.end();
}

void NodeService::HandleDatagram(const char* data, int length, const std::string& fromAddress,
                                 uint16_t fromPort, int64_t arrivedAtNs) {
    // Answering anyone would make the node a reflector: a forged source
    // address would aim its echoes at a stranger. Only the address of a
    // driver connected right now gets them, and never more bytes than came.
    if (!IsConnectedDriver(fromAddress))
        return;
    const auto echo = ProbeTurnaround::EchoNow(data, length, arrivedAtNs);
    if (!echo)
        return;
    datagramEndpoint->SendTo(echo->data(), static_cast<int>(echo->size()), fromAddress, fromPort);
}

void NodeService::HandleCapture(const char* data, int length) {
    meter->CountDatagram(data, length, CPacket::FrameTimeNs(), CPacket::FrameScope());
}

void NodeService::HandleMeterReport(int kind, float first, float second) {
    if (kind != DataBytes)
        return;
    ReportPeriod(first, second);
}

void NodeService::HandOverReports() {
    // Inside the meter's DataBytes report, where each watched source's
    // figure for the same period can be read.
    reports.OnPeriod([this](int slot) { return meter->ClosedSourceBytes(slot); },
                     [this](int slot, DeliveryReporter::Outgoing report) {
                         reportSender.Post(slot, std::move(report));
                     });
}

void NodeService::SendReport(const DeliveryReporter::Outgoing& report) {
    // On the sender's thread, through the endpoint that the generator may be
    // flooding at the same moment: sendto on one datagram socket is safe from
    // two threads, and the endpoint's holder keeps the socket open for the
    // call even when hosting ends meanwhile.
    datagramEndpoint->SendTo(report.datagram.data(), static_cast<int>(report.datagram.size()),
                             report.address, report.port);
}

void NodeService::ReportPeriod(float downloadBytes, float uploadBytes) {
    HandOverReports();
    int connected = 0;
    {
        std::lock_guard lock(driversLock);
        connected = connectedDrivers;
    }
    const TrafficMeter::OtherBytes other = meter->ClosedOtherBytes();
    std::lock_guard lock(reportLock);
    if (!showReports)
        return;
    observer.OtherTrafficMeasured(KilobytesOf(static_cast<float>(other.download)),
                                  KilobytesOf(static_cast<float>(other.upload)));
    observer.RatesMeasured(KilobytesOf(downloadBytes), KilobytesOf(uploadBytes), connected);
}
