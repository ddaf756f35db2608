#include "SeriesRecord.h"

#include <QCryptographicHash>
#include <algorithm>
#include <numeric>
#include <sstream>

namespace {

constexpr SeriesEnd kEnds[] = {SeriesEnd::Finished, SeriesEnd::Stopped, SeriesEnd::NodeStopped,
                               SeriesEnd::ConnectionClosed};

// Text that says "nothing" apart from every figure.
void PutFigure(std::ostringstream& text, const std::optional<float>& figure) {
    if (figure)
        text << *figure;
    else
        text << '-';
    text << ',';
}

void PutFigures(std::ostringstream& text, const char* tag,
                const std::vector<std::optional<float>>& figures) {
    text << tag << figures.size() << ':';
    for (const auto& figure : figures)
        PutFigure(text, figure);
    text << '\n';
}

template <typename Value>
void PutValues(std::ostringstream& text, const char* tag, const std::vector<Value>& values) {
    text << tag << values.size() << ':';
    for (const Value& value : values)
        text << value << ',';
    text << '\n';
}

void PutResults(std::ostringstream& text, const TestResults& results,
                const std::array<UploadDeliveryRecord, kResultCount>& deliveries) {
    for (int index = 0; index < kResultCount; ++index) {
        const TestResult& result = results[index];
        const UploadDeliveryRecord& delivery = deliveries[index];
        text << "result " << index << ':' << result.name.size() << ':' << result.name
             << "\nmax:" << result.max << '\n';
        PutValues(text, "download", result.download);
        PutValues(text, "upload", result.upload);
        PutFigures(text, "median", result.latency.medianMs);
        PutFigures(text, "p95", result.latency.p95Ms);
        PutFigures(text, "probeloss", result.latency.probeLossPercent);
        PutFigures(text, "flowrtt", result.latency.flowRttMs);
        PutValues(text, "sent", delivery.sentKBps);
        text << "loss" << delivery.lossPercent.size() << ':';
        for (const std::optional<double>& loss : delivery.lossPercent) {
            if (loss)
                text << *loss;
            else
                text << '-';
            text << ',';
        }
        text << '\n';
        PutValues(text, "fromnode",
                  std::vector<int>(delivery.fromNode.begin(), delivery.fromNode.end()));
        // Only where measured: a record without it keeps the digest it had
        // before other traffic was kept, which the store's copies carry.
        if (!result.otherTraffic.Empty()) {
            PutValues(text, "otherdown", result.otherTraffic.download);
            PutValues(text, "otherup", result.otherTraffic.upload);
        }
    }
}

std::string Digest(const std::ostringstream& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text.str()),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

}  // namespace

double SampleAverage(const std::vector<int32_t>& samples) {
    if (samples.empty())
        return 0;
    const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
    return sum / static_cast<double>(samples.size());
}

int32_t SampleMax(const std::vector<int32_t>& samples) {
    if (samples.empty())
        return 0;
    return *std::max_element(samples.begin(), samples.end());
}

const char* SeriesEndName(SeriesEnd end) {
    switch (end) {
        case SeriesEnd::Finished:
            return "finished";
        case SeriesEnd::Stopped:
            return "stopped";
        case SeriesEnd::NodeStopped:
            return "node_stopped";
        case SeriesEnd::ConnectionClosed:
            return "connection_closed";
    }
    return "stopped";
}

bool SeriesEndFromName(const std::string& name, SeriesEnd* end) {
    for (SeriesEnd candidate : kEnds) {
        if (name == SeriesEndName(candidate)) {
            *end = candidate;
            return true;
        }
    }
    return false;
}

std::string ContentFingerprint(const SeriesRecord& record) {
    // Every field tagged and every list counted, so that no two different
    // records can give the same text.
    std::ostringstream text;
    text.precision(17);
    text << "node:" << record.node.size() << ':' << record.node << '\n'
         << "client:" << record.client.size() << ':' << record.client << '\n'
         << "port:" << record.port << "\nseconds:" << record.testSeconds << '\n'
         << "start:" << record.startTime << "\ninterface:" << record.captureInterface << '\n'
         << "drops:" << record.captureDrops << "\nend:" << SeriesEndName(record.end) << '\n'
         << "version:" << record.programVersion << '\n';
    PutValues(text, "tests", record.tests);
    text << "idle:";
    PutFigure(text, record.idleLatency.medianMs);
    PutFigure(text, record.idleLatency.p95Ms);
    text << '\n';
    PutResults(text, record.results, record.deliveries);
    return Digest(text);
}

std::string ResultsFingerprint(const TestResults& results) {
    std::ostringstream text;
    text.precision(17);
    text << "results only\n";
    PutResults(text, results, {});
    return "results:" + Digest(text);
}
