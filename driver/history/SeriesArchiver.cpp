#include "SeriesArchiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <QDateTime>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "protocol/TestProtocol.h"
#include "toolkit/IpAddress.h"
#include "toolkit/TextNumbers.h"

void SeriesArchiver::SeriesStarted(const SeriesSettings& started) {
    const std::lock_guard<std::mutex> guard(lock);
    settings = started;
    startTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

SeriesRecord SeriesArchiver::Record(const SeriesEngine& engine, SeriesEnd why) const {
    const std::lock_guard<std::mutex> guard(lock);
    SeriesRecord record;
    record.node = settings.node;
    record.client = settings.client;
    record.port = settings.port;
    record.testSeconds = engine.TestSeconds();
    record.startTime = startTime;
    record.captureInterface = CaptureInterfaceFor(settings.client);
    record.captureDrops = engine.CaptureDrops();
    record.end = why;
    record.tests = settings.tests;
    std::sort(record.tests.begin(), record.tests.end());
    record.tests.erase(std::unique(record.tests.begin(), record.tests.end()), record.tests.end());
    record.results = engine.Results();
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        record.deliveries[test] = engine.Delivery(test);
        record.secondEndsNs[test] = engine.SecondEndsNs(test);
    }
    record.programVersion = VELTHAR_PROGRAM_VERSION;
    record.idleLatency = engine.IdleLatencyFigures();
    return record;
}

namespace {

// The first interface holding `wanted`, else the first whose network holds it.
std::string Ipv4InterfaceAmong(in_addr wanted, const ifaddrs* list) {
    std::string exact, network;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask)
            continue;
        const auto own = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        const auto mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
        if (own == wanted.s_addr && exact.empty())
            exact = entry->ifa_name;
        if ((own & mask) == (wanted.s_addr & mask) && network.empty())
            network = entry->ifa_name;
    }
    return exact.empty() ? network : exact;
}

std::array<uint8_t, 16> Ipv6Bytes(const sockaddr* address) {
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                bytes.size());
    return bytes;
}

// Whether the interface `name` is the one `zone` names: by its name, or by
// its index.
bool IsZoneInterface(const std::string& zone, const char* name) {
    if (zone == name)
        return true;
    const std::optional<uint32_t> index = ReadOptionNumber(zone, 1, UINT32_MAX);
    return index && ::if_nametoindex(name) == *index;
}

std::string Ipv6InterfaceAmong(const IpAddress& wanted, const ifaddrs* list) {
    const std::array<uint8_t, 16>& bytes = wanted.Bytes();
    std::string exact, network;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6 || !entry->ifa_netmask ||
            !entry->ifa_name)
            continue;
        if (!wanted.Zone().empty() && !IsZoneInterface(wanted.Zone(), entry->ifa_name))
            continue;
        const std::array<uint8_t, 16> own = Ipv6Bytes(entry->ifa_addr);
        const std::array<uint8_t, 16> mask = Ipv6Bytes(entry->ifa_netmask);
        if (own == bytes && exact.empty())
            exact = entry->ifa_name;
        bool inNetwork = true;
        for (size_t i = 0; i < bytes.size(); ++i)
            inNetwork = inNetwork && (own[i] & mask[i]) == (bytes[i] & mask[i]);
        if (inNetwork && network.empty())
            network = entry->ifa_name;
    }
    return exact.empty() ? network : exact;
}

}  // namespace

std::string CaptureInterfaceAmong(const std::string& address, const ifaddrs* list) {
    in_addr ipv4{};
    if (::inet_pton(AF_INET, address.c_str(), &ipv4) == 1)
        return Ipv4InterfaceAmong(ipv4, list);
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    if (!parsed)
        return std::string();
    if (const std::optional<uint32_t> mapped = parsed->Ipv4()) {
        ipv4.s_addr = htonl(*mapped);
        return Ipv4InterfaceAmong(ipv4, list);
    }
    return Ipv6InterfaceAmong(*parsed, list);
}

std::string CaptureInterfaceFor(const std::string& address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::string();
    const std::string name = CaptureInterfaceAmong(address, list);
    ::freeifaddrs(list);
    return name;
}

bool StoreSeries(const SeriesRecord& record, const std::string& url, std::string* error) {
    std::string why;
    const std::unique_ptr<HistoryStore> store = HistoryStore::Open(url, &why);
    if (store && store->Add(record, nullptr, &why) != HistoryStore::AddOutcome::Failed)
        return true;
    *error = "the history store " + HistoryStore::DisplayName(url) +
             " could not take the series: " + why;
    return false;
}
