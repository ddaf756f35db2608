#include "NodeService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "DriverSession.h"
#include "ProbeTurnaround.h"
#include "SharedGenerator.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"
#include "protocol/LoadGenerator.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

// Each server slot has its reports and the meter's count of its address.
static_assert(DriverReports::kSlots == static_cast<int>(NodeService::kSlotCount));
static_assert(DriverReports::kSlots <= TrafficMeter::kWatchedSources);

namespace {

constexpr unsigned kMeterPeriodMs = 1000;

// The name of the interface that holds `address` (either family), or the
// address itself where none does (capture would then have failed already).
std::string InterfaceHolding(const std::string& address) {
    const std::string name = CPacket::InterfaceOf(address);
    return name.empty() ? address : name;
}

// Every other address of the interface that holds `address`, both families.
// All of them count as the node's: the stream server listens on every
// address, so a driver may reach the node at any of them, and a link-local
// one as well as a global one.
std::vector<std::string> OtherAddressesOfInterface(const std::string& address) {
    // A mapped address is its IPv4 one, as the capture reads it.
    auto wire = [](const std::optional<IpAddress>& parsed) -> std::optional<IpAddress> {
        if (!parsed)
            return std::nullopt;
        return parsed->Unmapped();
    };
    const std::optional<IpAddress> own = wire(IpAddress::Parse(address));
    std::vector<std::string> others;
    for (const std::string& text : CPacket::AddressesOfInterface(CPacket::InterfaceOf(address))) {
        const std::optional<IpAddress> candidate = wire(IpAddress::Parse(text));
        if (candidate &&
            !(own && candidate->Bytes() == own->Bytes() && candidate->IsV4() == own->IsV4()))
            others.push_back(text);
    }
    return others;
}

// The address the other family's datagram endpoint binds to: the
// interface's first of that family, a global one before a link-local one
// (the drivers of a routed path reach a global one); "" when there is none.
std::string OtherFamilyEndpointAddress(const std::string& address,
                                       const std::vector<std::string>& otherLocals) {
    const std::optional<IpAddress> own = IpAddress::Parse(address);
    const bool ownIsV4 = !own || own->Ipv4().has_value();
    std::string linkLocal;
    for (const std::string& text : otherLocals) {
        const std::optional<IpAddress> candidate = IpAddress::Parse(text);
        if (!candidate || candidate->Ipv4().has_value() != !ownIsV4)
            continue;
        if (!candidate->IsLinkLocal())
            return text;
        if (linkLocal.empty())
            linkLocal = text;
    }
    return linkLocal;
}

// Bytes of one period to whole KB (1000 bytes), truncated toward zero; a
// value that does not fit an int counts as negative and is not shown.
int KilobytesOf(float bytes) {
    const auto kilobytes = static_cast<float>(static_cast<double>(bytes) / 1000.0);
    if (!(kilobytes > -2147483648.0f && kilobytes < 2147483648.0f))
        return -1;
    return static_cast<int>(kilobytes);
}

}  // namespace

NodeService::NodeService(NodeServiceObserver& observer)
    : observer(observer),
      reports([this](int slot, const std::optional<IpAddress>& source) {
          if (source)
              meter->WatchSource(slot, *source);
          else
              meter->WatchSource(slot, uint32_t{0});
      }),
      reportSender([this](const DeliveryReporter::Outgoing& report) { SendReport(report); }) {
    TrafficFilter everything;
    everything.AddAddressRule("*.*.*.*", 1);
    everything.AddPortRule(0, 1);
    trafficFilters.push_back(everything);

    server = std::make_unique<CServer>(
        [this](int slot, const char* data, int length) { OnDriverMessage(slot, data, length); });
    server->SetConnectionCallback(
        [this](int slot, bool connected) { OnDriverConnection(slot, connected); });
    datagramEndpoint = std::make_unique<CClientUDP>(
        StampedDatagramCallback([this](const char* data, int length, std::string fromAddress,
                                       uint16_t fromPort, int64_t arrivedAtNs) {
            OnNodeDatagram(data, length, fromAddress, fromPort, arrivedAtNs);
        }));
    capture = std::make_unique<CPacket>(
        [this](const char* data, int length) { OnNodeCapture(data, length); });
    meter = std::make_unique<TrafficMeter>(
        [this](int kind, float first, float second) { OnNodeMeterReport(kind, first, second); });
    meter->selectedFilter = 0;
    generator = std::make_unique<SharedGenerator>(*server, *datagramEndpoint);
}

NodeService::~NodeService() {
    // Ending the service while hosting sends no StopMessage; it only makes
    // sure that no driver message or meter report acts on a part being torn
    // down, then ends the generator before the endpoints it sends through.
    WaitUntilStopped();
    hostingEnds = true;
    for (const auto& session : Sessions())
        session->RequestStop();
    generator->Close();
    {
        std::lock_guard lock(reportLock);
        showReports = false;
    }
    reportSender.Stop();
    // The server's workers end here, and with them every session.
    server.reset();
    generator.reset();
    // Each remaining worker calls into the parts below: all of them end
    // before any part goes.
    capture->Stop();
    meter->Stop(true);
    datagramEndpoint->Stop();
    capture.reset();
    meter.reset();
    datagramEndpoint.reset();
    trafficFilters.clear();
}

void NodeService::AllowDrivers(const std::vector<Ipv4Network>& networks) {
    AllowDrivers(IpNetworksOf(networks));
}

void NodeService::AllowDrivers(std::vector<IpNetwork> networks) {
    server->SetAllowedNetworks(std::move(networks), [this](const std::string& address) {
        observer.DriverRefused(address);
    });
}

bool NodeService::Host(const std::string& address, uint16_t port) {
    WaitUntilStopped();
    if (state.load() != HostingState::Off)
        return true;
    nodePort = port;

    // No driver is connected yet: until one is, everything the interface
    // carries is other traffic.
    capture->SetTestPeers({});
    const std::vector<std::string> otherLocals = OtherAddressesOfInterface(address);
    capture->SetExtraLocalAddresses(otherLocals);
    if (!capture->Start(address, 0)) {
        observer.HostingFailed("CPacket::Error", capture->GetError());
        return false;
    }
    if (!datagramEndpoint->Start(address, nodePort)) {
        observer.HostingFailed("CClientUDP::Error", datagramEndpoint->GetError());
        capture->Stop();
        return false;
    }
    // Drivers of the other family reach the node too (the stream server
    // takes both): their probes and reports go through an endpoint of their
    // own family. Where that family's address is taken or missing, the
    // node still serves the family of its address.
    if (const std::string other = OtherFamilyEndpointAddress(address, otherLocals); !other.empty())
        datagramEndpoint->StartOtherFamily(other);
    // No server worker runs yet.
    hostingEnds = false;
    generator->Open();
    EndAllReports();
    {
        std::lock_guard lock(driversLock);
        sessions.fill(nullptr);
    }
    if (!server->Start(kSlotCount, nodePort)) {
        observer.HostingFailed("CServer::Error", server->GetError());
        server->Stop();
        datagramEndpoint->Stop();
        capture->Stop();
        return false;
    }
    state = HostingState::Hosting;
    trafficFilters.front().SetLocalAddress(address);
    for (const std::string& local : otherLocals)
        trafficFilters.front().AddLocalAddress(local);
    {
        std::lock_guard lock(reportLock);
        showReports = true;
    }
    reportSender.Start(std::chrono::milliseconds(kMeterPeriodMs));
    meter->Start(kMeterPeriodMs, trafficFilters);
    observer.HostingStarted(address, nodePort, InterfaceHolding(address));
    return true;
}

void NodeService::Stop() {
    HostingState expected = HostingState::Hosting;
    if (!state.compare_exchange_strong(expected, HostingState::Stopping))
        return;
    // From here on no driver's message starts a reaction, and one under way
    // gives up its waits; the generator ends now and starts no more run, so
    // that its load no longer fills the drivers' connections while their
    // StopMessages wait to go out.
    hostingEnds = true;
    for (const auto& session : Sessions())
        session->RequestStop();
    generator->Close();
    EndAllReports();
    stopper = std::jthread([this] { FinishStop(); });
}

void NodeService::WaitUntilStopped() {
    if (stopper.joinable())
        stopper.join();
}

void NodeService::FinishStop() {
    capture->Stop();
    SendStopMessages();
    // A reaction that was under way when the stop began may have begun its
    // driver's reports again; every one has ended by now.
    EndAllReports();
    server->Stop();
    datagramEndpoint->Stop();
    {
        // After this no period is reported, so none lands after the stop.
        std::lock_guard lock(reportLock);
        showReports = false;
    }
    meter->Stop(true);
    reportSender.Stop();
    state = HostingState::Off;
    observer.HostingStopped();
}

void NodeService::SendStopMessages() {
    std::vector<std::jthread> senders;
    for (const auto& session : Sessions())
        senders.emplace_back([session] { session->SendStopMessage(); });
}

void NodeService::EndAllReports() {
    reports.EndAll();
    reportSender.CancelAll();
}

bool NodeService::IsHosting() const {
    return state.load() != HostingState::Off;
}

bool NodeService::IsStopping() const {
    return state.load() == HostingState::Stopping;
}

bool NodeService::IsReacting() const {
    const auto all = Sessions();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& session) { return session->IsReacting(); });
}

const LoadGenerator& NodeService::Generator() const {
    return generator->Generator();
}

std::shared_ptr<DriverSession> NodeService::SessionIn(int slot) const {
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSlotCount)
        return nullptr;
    std::lock_guard lock(driversLock);
    return sessions[slot];
}

std::vector<std::shared_ptr<DriverSession>> NodeService::Sessions() const {
    std::vector<std::shared_ptr<DriverSession>> connected;
    std::lock_guard lock(driversLock);
    for (const auto& session : sessions) {
        if (session)
            connected.push_back(session);
    }
    return connected;
}

void NodeService::OnDriverMessage(int slot, const char* data, int length) {
    if (const auto session = SessionIn(slot))
        session->OnReceived(data, length);
}

void NodeService::OnDriverConnection(int slot, bool connected) {
    if (slot < 0 || static_cast<uint32_t>(slot) >= kSlotCount)
        return;
    if (connected) {
        const DriverSession::Links links{*server,  *generator,  reports,     reportSender,
                                         observer, testSeconds, hostingEnds, nodePort};
        auto session = std::make_shared<DriverSession>(links, slot, server->GetClientAddress(slot));
        const std::string address = session->Address();
        {
            std::lock_guard lock(driversLock);
            sessions[slot] = std::move(session);
            UpdateTestPeers();
        }
        observer.DriverConnected(slot, address);
        return;
    }
    std::shared_ptr<DriverSession> session;
    {
        std::lock_guard lock(driversLock);
        session = std::move(sessions[slot]);
        UpdateTestPeers();
    }
    if (!session)
        return;
    session->OnConnectionEnded();
    observer.DriverLeft(slot, session->Address());
}

void NodeService::UpdateTestPeers() {
    std::vector<std::string> peers;
    for (const auto& session : sessions) {
        if (session && session->Source())
            peers.push_back(session->Address());
    }
    capture->SetTestPeers(peers);
}

bool NodeService::IsConnectedDriver(const std::string& address) const {
    const std::optional<IpAddress> source = DriverSession::SourceOf(address);
    if (!source)
        return false;
    std::lock_guard lock(driversLock);
    return std::any_of(sessions.begin(), sessions.end(), [source](const auto& session) {
        return session && session->Source() == source;
    });
}

void NodeService::OnNodeDatagram(const char* data, int length, const std::string& fromAddress,
                                 uint16_t fromPort, int64_t arrivedAtNs) {
    // The one place where the node answers latency probes. The drivers'
    // test load is measured by capture, not read; only their probes are
    // answered. Answering anyone would make the node a reflector: a forged
    // source address would aim its echoes at a stranger. Only the address
    // of a driver connected right now gets them, and never more bytes than
    // came.
    if (length != LatencyProbe::kSize)
        return;
    if (!IsConnectedDriver(fromAddress))
        return;
    const auto echo = ProbeTurnaround::EchoNow(data, length, arrivedAtNs);
    if (!echo)
        return;
    datagramEndpoint->SendTo(echo->data(), static_cast<int>(echo->size()), fromAddress, fromPort);
}

void NodeService::OnNodeCapture(const char* data, int length) {
    meter->CountDatagram(data, length, CPacket::FrameTimeNs(), CPacket::FrameScope());
}

void NodeService::OnNodeMeterReport(int kind, float first, float second) {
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
    const int connected = static_cast<int>(Sessions().size());
    const TrafficMeter::OtherBytes other = meter->ClosedOtherBytes();
    std::lock_guard lock(reportLock);
    if (!showReports)
        return;
    observer.OtherTrafficMeasured(KilobytesOf(static_cast<float>(other.download)),
                                  KilobytesOf(static_cast<float>(other.upload)));
    observer.RatesMeasured(KilobytesOf(downloadBytes), KilobytesOf(uploadBytes), connected);
}
