#include "SeriesArchiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <QDateTime>
#include <algorithm>

#include "protocol/TestProtocol.h"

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

std::string CaptureInterfaceFor(const std::string& address) {
    in_addr wanted{};
    if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1)
        return std::string();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::string();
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
    ::freeifaddrs(list);
    return exact.empty() ? network : exact;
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
