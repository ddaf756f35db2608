#include "DriverSession.h"

#include <arpa/inet.h>

#include <thread>
#include <utility>

#include "DriverReports.h"
#include "NodeServiceObserver.h"
#include "ReportSender.h"
#include "SharedGenerator.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A driver may read an echo only when a receive returns it alone. Load
// written right behind it would share that receive, so the stream stays
// quiet for a moment after an echo that starts a stream run.
constexpr auto kEchoAlonePause = std::chrono::milliseconds(100);
// The StopMessage goes out once the test load before it has been taken in
// (at most kTakenInLimit), and this much later: room for the driver to read
// the last load after its acknowledgement.
constexpr auto kStopAlonePause = std::chrono::milliseconds(100);
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

}  // namespace

std::optional<IpAddress> DriverSession::SourceOf(const std::string& address) {
    return DriverReports::SourceOf(address);
}

DriverSession::DriverSession(const Links& links, int slot, std::string address)
    : links(links), slot(slot), address(std::move(address)), source(SourceOf(this->address)) {}

void DriverSession::OnReceived(const char* data, int length) {
    if (!BeginReaction())
        return;
    for (const ControlMessage& message : driverMessages.Read(data, length)) {
        if (StopRequested() || !React(message))
            break;
    }
    EndReaction();
}

bool DriverSession::BeginReaction() {
    std::lock_guard lock(stateLock);
    if (stopRequested || links.hostingEnds.load())
        return false;
    reacting = true;
    return true;
}

void DriverSession::EndReaction() {
    {
        std::lock_guard lock(stateLock);
        reacting = false;
    }
    changed.notify_all();
}

bool DriverSession::IsReacting() const {
    std::lock_guard lock(stateLock);
    return reacting;
}

void DriverSession::RequestStop() {
    {
        std::lock_guard lock(stateLock);
        stopRequested = true;
    }
    changed.notify_all();
}

bool DriverSession::StopRequested() const {
    std::lock_guard lock(stateLock);
    return stopRequested || links.hostingEnds.load();
}

bool DriverSession::React(const ControlMessage& controlMessage) {
    const int message = controlMessage.tag;
    const char echo = static_cast<char>(controlMessage.tag);
    const bool loadWentToSlot = links.generator.RunsFor(slot);
    if (message != kStopMessage && message != kLengthMessageTag)
        BeginReports(message);
    switch (message) {
        case kStopMessage:
            links.generator.StopRunOf(slot);
            EndReports();
            links.server.CloseClient(slot);
            ReportCount();
            return false;
        case TcpUpload:
            SendEchoAlone(echo, loadWentToSlot);
            break;
        case TcpDownload:
        case TcpUploadDownload:
            // A run still going (a repeated message) would glue its load to
            // the echo; the new run would end it a moment later anyway.
            links.generator.StopRunOf(slot);
            SendEchoAlone(echo, loadWentToSlot);
            Pause(kEchoAlonePause);
            StartRun(StreamMode, std::string(), 0);
            break;
        case UdpUpload:
            links.generator.StopRunOf(slot);
            SendEchoAlone(echo, loadWentToSlot);
            break;
        case UdpDownload:
            SendEchoAlone(echo, loadWentToSlot);
            StartRun(DatagramMode, address, links.port);
            break;
        case UdpUploadDownload:
            links.generator.StopRunOf(slot);
            SendEchoAlone(echo, loadWentToSlot);
            StartRun(DatagramMode, address, links.port);
            break;
        case kLengthMessageTag:
            links.testSeconds = controlMessage.testSeconds;
            links.reports.OnLength(slot, controlMessage.testSeconds);
            ReportCount();
            break;
    }
    return true;
}

void DriverSession::StartRun(uint8_t mode, const std::string& loadAddress, uint16_t loadPort) {
    if (StopRequested())
        return;
    links.generator.StartFor(slot, links.testSeconds.load(), mode, loadAddress, loadPort);
}

void DriverSession::SendEchoAlone(char echo, bool loadWentToSlot) {
    // Glued to the end of earlier load the echo may not be read as one:
    // the driver would ask again, and every restart of the load would bury
    // the next echo the same way. So it waits until that load has been
    // taken in, and then a moment more, for the driver to read what its
    // host took in. Load of a run still going to this driver is not waited
    // for (it would not end).
    if (!links.generator.RunsFor(slot)) {
        const bool waited = WaitUntilTakenIn(Clock::now() + kTakenInLimit);
        if (waited || loadWentToSlot)
            Pause(kEchoAlonePause);
    }
    // Once hosting ends the driver's StopMessage is what it gets.
    if (StopRequested())
        return;
    links.server.Send(slot, &echo, 1);
}

bool DriverSession::WaitUntilTakenIn(Clock::time_point deadline) {
    bool waited = false;
    while (links.server.PendingSendBytes(slot) > 0 && Clock::now() < deadline) {
        if (StopRequested())
            break;
        waited = true;
        std::this_thread::sleep_for(kDrainPoll);
    }
    return waited;
}

void DriverSession::Pause(std::chrono::milliseconds length) {
    std::unique_lock lock(stateLock);
    changed.wait_for(lock, length, [this] { return stopRequested || links.hostingEnds.load(); });
}

void DriverSession::SendStopMessage() {
    RequestStop();
    {
        // The reaction under way gives up its waits at once; its echo, if
        // it still goes out, goes before the StopMessage.
        std::unique_lock lock(stateLock);
        changed.wait(lock, [this] { return !reacting; });
    }
    const Drain beforeStop = DrainForStop(Clock::now() + kTakenInLimit);
    // A driver that is not reading would find the StopMessage only behind
    // load it never takes in, and sending to its full connection would wait;
    // closing it is all it gets.
    if (beforeStop == Drain::Stalled)
        return;
    if (beforeStop == Drain::Waited)
        std::this_thread::sleep_for(kStopAlonePause);
    const char stopMessage = static_cast<char>(kStopMessage);
    links.server.Send(slot, &stopMessage, 1);
    // Closing a connection whose driver's load is still unread here resets
    // it, and a reset throws away whatever is still queued: the StopMessage
    // must have reached the driver's host before the server closes.
    DrainForStop(Clock::now() + kTakenInLimit);
}

DriverSession::Drain DriverSession::DrainForStop(Clock::time_point deadline) {
    int pending = links.server.PendingSendBytes(slot);
    if (pending <= 0)
        return Drain::NothingQueued;
    auto lastProgress = Clock::now();
    while (pending > 0) {
        const auto now = Clock::now();
        if (now >= deadline)
            return Drain::Waited;
        if (now - lastProgress >= kStalledLimit)
            return Drain::Stalled;
        std::this_thread::sleep_for(kDrainPoll);
        const int left = links.server.PendingSendBytes(slot);
        if (left < pending)
            lastProgress = Clock::now();
        pending = left;
    }
    return Drain::Waited;
}

void DriverSession::OnConnectionEnded() {
    // Load for a driver that has gone reaches nobody: its run ends now, not
    // at its own deadline. A run another driver asked for goes on.
    links.generator.StopRunOf(slot);
    links.reports.OnConnectionEnded(slot);
    links.reportSender.Cancel(slot);
}

void DriverSession::BeginReports(int test) {
    // The previous run's copies still due must not follow the new run's
    // first report. Reports go where this driver's UDP download load would
    // go: its Client IP and the node's port, on which it listens in every
    // test; its arrivals are counted by that same address.
    EndReports();
    links.reports.OnTest(slot, test, links.testSeconds.load(), address, links.port);
}

void DriverSession::EndReports() {
    links.reports.End(slot);
    links.reportSender.Cancel(slot);
}

void DriverSession::ReportCount() {
    links.observer.ClientCountChanged(links.server.CountClients());
    links.observer.RatesReset();
}
