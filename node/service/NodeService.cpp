#include "NodeService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>

#include "NodeMessageHandler.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

NodeService* theNodeService = nullptr;

// Each server slot has its reports and the meter's count of its address.
static_assert(DriverReports::kSlots == static_cast<int>(NodeService::kSlotCount));
static_assert(DriverReports::kSlots <= TrafficMeter::kWatchedSources);

bool WaitUntilSlotTakenIn(CServer& server, int slot,
                          std::chrono::steady_clock::time_point deadline) {
    constexpr auto kDrainPoll = std::chrono::milliseconds(10);
    bool waited = false;
    while (server.PendingSendBytes(slot) > 0 && std::chrono::steady_clock::now() < deadline) {
        waited = true;
        std::this_thread::sleep_for(kDrainPoll);
    }
    return waited;
}

namespace {

constexpr unsigned kMeterPeriodMs = 1000;
// The StopMessage goes out once the test load before it has been taken in
// (at most kTakenInLimit), and this much later: room for the driver to read
// the last load after its acknowledgement.
constexpr auto kStopAlonePause = std::chrono::milliseconds(100);

// Waits until every driver's host has acknowledged what was written to it,
// or the deadline passes; true when there was anything to wait for.
bool WaitUntilTakenIn(CServer& server, std::chrono::steady_clock::time_point deadline) {
    bool waited = false;
    for (uint32_t slot = 0; slot < server.GetMaxClients(); ++slot)
        waited = WaitUntilSlotTakenIn(server, static_cast<int>(slot), deadline) || waited;
    return waited;
}

// The name of the interface that holds `address`, or the address itself
// where none does (capture would then have failed already).
std::string InterfaceHolding(const std::string& address) {
    in_addr wanted{};
    if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1)
        return address;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return address;
    std::string name = address;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (ipv4->sin_addr.s_addr == wanted.s_addr) {
            name = entry->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return name;
}

}  // namespace

NodeService::NodeService(NodeServiceObserver& observer)
    : observer(observer),
      reports([this](int slot, uint32_t source) { meter->WatchSource(slot, source); }),
      reportSender([this](const DeliveryReporter::Outgoing& report) { SendReport(report); }) {
    theNodeService = this;

    TrafficFilter everything;
    everything.AddAddressRule("*.*.*.*", 1);
    everything.AddPortRule(0, 1);
    trafficFilters.push_back(everything);

    server = std::make_unique<CServer>(OnDriverMessage);
    server->SetConnectionCallback(OnDriverConnection);
    datagramEndpoint = std::make_unique<CClientUDP>(OnNodeDatagram);
    capture = std::make_unique<CPacket>(OnNodeCapture);
    meter = std::make_unique<TrafficMeter>(OnNodeMeterReport);
    meter->selectedFilter = 0;
    generator = std::make_unique<LoadGenerator>(*server, *datagramEndpoint);
}

NodeService::~NodeService() {
    // Ending the service while hosting sends no StopMessage; it only makes
    // sure that no driver message or meter report acts on a part being torn
    // down, then ends the generator before the endpoints it sends through.
    WaitUntilStopped();
    {
        std::lock_guard lock(handlerLock);
        stopping = true;
        generator->Stop(true);
    }
    {
        std::lock_guard lock(reportLock);
        showReports = false;
    }
    reportSender.Stop();
    generator.reset();
    server.reset();
    capture.reset();
    meter.reset();
    datagramEndpoint.reset();
    trafficFilters.clear();
    if (theNodeService == this)
        theNodeService = nullptr;
}

void NodeService::AllowDrivers(std::vector<Ipv4Network> networks) {
    server->SetAllowedNetworks(std::move(networks), [](const std::string& address) {
        if (NodeService* service = theNodeService)
            service->observer.DriverRefused(address);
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
    if (!capture->Start(address, 0)) {
        observer.HostingFailed("CPacket::Error", capture->GetError());
        return false;
    }
    if (!datagramEndpoint->Start(address, nodePort)) {
        observer.HostingFailed("CClientUDP::Error", datagramEndpoint->GetError());
        capture->Stop();
        return false;
    }
    {
        // No server worker runs yet; the lock only orders these writes.
        std::lock_guard lock(handlerLock);
        stopping = false;
        generatorSlot = -1;
        EndAllReports();
    }
    {
        std::lock_guard lock(driversLock);
        connectedDrivers = 0;
        driverSources.fill(0);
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
    // Driver messages are turned away from here on, under the same lock as
    // their reactions: a message arriving while hosting ends can no longer
    // start the generator again between its stop and the server's. The
    // generator ends here, so that its load no longer fills the drivers'
    // connections while their StopMessages wait to go out.
    {
        std::lock_guard lock(handlerLock);
        stopping = true;
        generator->Stop(true);
        generatorSlot = -1;
        EndAllReports();
    }
    stopper = std::jthread([this] { FinishStop(); });
}

void NodeService::WaitUntilStopped() {
    if (stopper.joinable())
        stopper.join();
}

void NodeService::FinishStop() {
    capture->Stop();
    SendStopMessages();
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
    if (WaitUntilTakenIn(*server, std::chrono::steady_clock::now() + kTakenInLimit))
        std::this_thread::sleep_for(kStopAlonePause);
    const char stopMessage = static_cast<char>(kStopMessage);
    server->SendAll(&stopMessage, 1);
    // Closing a connection whose driver's load is still unread here resets
    // it, and a reset throws away whatever is still queued: the StopMessage
    // must have reached each driver's host before the server closes.
    WaitUntilTakenIn(*server, std::chrono::steady_clock::now() + kTakenInLimit);
}

bool NodeService::IsHosting() const {
    return state.load() != HostingState::Off;
}

bool NodeService::IsStopping() const {
    return state.load() == HostingState::Stopping;
}

uint16_t NodeService::TestSeconds() const {
    std::lock_guard lock(handlerLock);
    return testSeconds;
}
