#include "SeriesEndpoints.h"

#include "protocol/LoadGenerator.h"
#include "toolkit/HostResolver.h"

SeriesEndpoints::SeriesEndpoints(Callbacks callbacks) {
    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    trafficFilters.push_back(filter);

    streamClient = std::make_unique<CClient>(std::move(callbacks.onNodeMessage),
                                             std::move(callbacks.onNodeConnectionEnded));
    datagramEndpoint = std::make_unique<CClientUDP>(std::move(callbacks.onDriverDatagram));
    capture = std::make_unique<CPacket>(std::move(callbacks.onDriverCapture));
    meter = std::make_unique<TrafficMeter>(std::move(callbacks.onDriverMeterReport));
    meter->selectedFilter = 0;
    generator = std::make_unique<LoadGenerator>(*streamClient, *datagramEndpoint);
}

SeriesEndpoints::~SeriesEndpoints() {
    StopThreads();
    generator.reset();
    streamClient.reset();
    capture.reset();
    meter.reset();
    datagramEndpoint.reset();
    trafficFilters.clear();
}

std::vector<std::string> SeriesEndpoints::NodeAddresses(const std::string& node,
                                                        std::optional<IpAddress::Family> family,
                                                        const std::string& local) {
    if (IsDottedQuad(node) || IpAddress::Parse(node))
        return {node};
    const std::optional<IpAddress> from = IpAddress::Parse(local);
    std::vector<std::string> addresses;
    for (const IpAddress& address : HostResolver::Resolve(node)) {
        const bool wanted = !family || address.GetFamily() == *family;
        const bool reachable = !from || address.GetFamily() == from->GetFamily();
        if (wanted && reachable)
            addresses.push_back(address.Text());
    }
    if (addresses.empty())
        addresses.emplace_back();
    return addresses;
}

bool SeriesEndpoints::StartSockets(const std::string& local, const std::string& nodeAddress,
                                   uint16_t port, SeriesObserver& observer) {
    // The test is the traffic between this host's address and the node's;
    // whatever else the interface carries is counted apart.
    capture->SetTestPeers({nodeAddress});
    if (!capture->Start(local, 0)) {
        observer.OnStartFailed("CPacket::Error", capture->GetError());
        return false;
    }
    if (!datagramEndpoint->Start(local, port)) {
        observer.OnStartFailed("CClientUDP::Error", datagramEndpoint->GetError());
        capture->Stop();
        return false;
    }
    return true;
}

void SeriesEndpoints::FailStreamStart(SeriesObserver& observer) {
    observer.OnStartFailed("CClient::Error", streamClient->GetError());
    StopSockets();
}

void SeriesEndpoints::StopSockets() {
    datagramEndpoint->Stop();
    capture->Stop();
}

void SeriesEndpoints::StartMeter(const std::string& local, unsigned periodMs) {
    trafficFilters.front().SetLocalAddress(local);
    meter->Start(periodMs, trafficFilters);
}

void SeriesEndpoints::StopThreads() {
    streamClient->Stop();
    meter->Stop(true);
    capture->Stop();
    datagramEndpoint->Stop();
}
