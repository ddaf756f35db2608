#include "MetricsReport.h"

#include <QDateTime>
#include <QSaveFile>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "BufferbloatGrade.h"
#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

namespace {

struct FamilyText {
    const char* name;
    const char* help;
};

// The families in the order the file gives them. Each is a gauge: a file
// describes one series, and the next series replaces every figure.
constexpr FamilyText kFamilies[] = {
    {"velthar_series_start_time_seconds",
     "When the series started, in seconds since 1970-01-01 00:00 UTC."},
    {"velthar_series_end",
     "How the series ended: 1 for its reason (finished, stopped, node_stopped, "
     "connection_closed), 0 for the others."},
    {"velthar_series_test_length_seconds", "The length the series gave each test."},
    {"velthar_capture_dropped_datagrams",
     "Datagrams the capture lost during the series; above 0 the rates may read low."},
    {"velthar_rate_average_bytes_per_second",
     "A test's mean rate in one direction over its recorded seconds, in bytes of whole IPv4 "
     "datagrams per second."},
    {"velthar_rate_max_bytes_per_second",
     "A test's largest one-second rate in one direction, in bytes of whole IPv4 datagrams per "
     "second."},
    {"velthar_other_traffic_average_bytes_per_second",
     "What else the captured interface carried beside the test's own datagrams: its mean over "
     "a test's recorded seconds in one direction, in bytes of whole IPv4 datagrams per second."},
    {"velthar_udp_upload_loss_ratio",
     "UDP upload tests: the share of the bytes sent that did not reach the node, over the "
     "seconds the node gave its figure for."},
    {"velthar_latency_median_seconds",
     "The median over a test's seconds of each second's median probe round-trip time under "
     "load."},
    {"velthar_latency_p95_seconds",
     "The median over a test's seconds of each second's 95th percentile probe round-trip time "
     "under load."},
    {"velthar_latency_probe_loss_ratio",
     "The median over a test's seconds of each second's share of probes that never came back."},
    {"velthar_flow_rtt_seconds",
     "TCP tests: the median over the test's seconds of the test flow's round-trip time, taken "
     "from its TCP timestamps."},
    {"velthar_latency_added_seconds",
     "The delay a test's load added: the median over its seconds of each second's median probe "
     "round-trip time under load, less the idle median."},
    {"velthar_bufferbloat_grade",
     "A test's bufferbloat grade of its added delay (A+ under 5 ms, A under 30, B under 60, C "
     "under 200, D under 400, F from 400): 1 for its grade, 0 for the others."},
    {"velthar_series_latency_added_seconds",
     "The delay the series' load added: that of its test with the most."},
    {"velthar_series_bufferbloat_grade",
     "The series' bufferbloat grade, its worst test's: 1 for its grade, 0 for the others."},
};

constexpr BufferbloatGrade::Letter kGrades[] = {
    BufferbloatGrade::Letter::APlus, BufferbloatGrade::Letter::A, BufferbloatGrade::Letter::B,
    BufferbloatGrade::Letter::C,     BufferbloatGrade::Letter::D, BufferbloatGrade::Letter::F};

constexpr SeriesEnd kEnds[] = {SeriesEnd::Finished, SeriesEnd::Stopped, SeriesEnd::NodeStopped,
                               SeriesEnd::ConnectionClosed};

// The shortest fixed-point text that reads back as the same double
// (3000000, not 3e+06).
std::string Number(double value) {
    char text[400];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed);
    return std::string(text, result.ptr);
}

// The same for a figure kept in single precision (the latency records): its
// float's shortest text, without the digits a double would add to it.
std::string FloatNumber(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), static_cast<float>(value),
                                      std::chars_format::fixed);
    return std::string(text, result.ptr);
}

// Bytes lost over bytes sent in the seconds with the node's figure: each
// second's loss weighted by what was sent in it, so that a second that sent
// little moves the figure little.
std::optional<double> UploadLossRatio(const UploadDeliveryRecord& delivery) {
    double sent = 0;
    double lost = 0;
    const size_t seconds = std::min(delivery.sentKBps.size(), delivery.lossPercent.size());
    for (size_t second = 0; second < seconds; ++second) {
        const std::optional<double>& percent = delivery.lossPercent[second];
        if (!percent || delivery.sentKBps[second] <= 0)
            continue;
        sent += delivery.sentKBps[second];
        lost += delivery.sentKBps[second] * *percent / 100.0;
    }
    if (sent <= 0)
        return std::nullopt;
    // Rounded to a millionth (0.0001 %), finer than any link reads, so that
    // the text shows 0.425 rather than the sum's binary 0.42500000000000004.
    return std::round(lost / sent * 1e6) / 1e6;
}

std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + MetricsReport::EscapeLabelValue(value) + "\"";
}

}  // namespace

MetricsReport::MetricsReport(const SeriesReport& report) {
    for (const FamilyText& family : kFamilies)
        families.push_back(Family{family.name, family.help, {}});
    const std::string nodeLabel = Label("node", report.node);
    AddSeries(report, nodeLabel);
    for (int test : report.tests) {
        if (test >= kFirstTestId && test <= kLastTestId)
            AddTest(report, test, nodeLabel);
    }
    text = Format();
}

std::string MetricsReport::EscapeLabelValue(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

void MetricsReport::AddSeries(const SeriesReport& report, const std::string& nodeLabel) {
    const QDateTime start =
        QDateTime::fromString(QString::fromStdString(report.startTime), Qt::ISODate);
    if (start.isValid())
        Add("velthar_series_start_time_seconds", nodeLabel,
            std::to_string(start.toSecsSinceEpoch()));
    // Every reason has its line, 0 or 1: a query or an alert on one reason
    // finds it in every file, not only in the files of series that ended so.
    for (const SeriesEnd end : kEnds)
        Add("velthar_series_end", nodeLabel + "," + Label("reason", SeriesEndName(end)),
            end == report.end ? "1" : "0");
    Add("velthar_series_test_length_seconds", nodeLabel, std::to_string(report.testSeconds));
    Add("velthar_capture_dropped_datagrams", nodeLabel, std::to_string(report.captureDrops));
    AddGrade("velthar_series_latency_added_seconds", "velthar_series_bufferbloat_grade", nodeLabel,
             BufferbloatGrade::OfSeries(report.results, report.idleLatency.medianMs));
}

void MetricsReport::AddTest(const SeriesReport& report, int test, const std::string& nodeLabel) {
    const TestResult& record = report.results[test];
    const std::string testLabels = nodeLabel + "," + Label("test", std::to_string(test)) + "," +
                                   Label("test_name", TestTitle(test));
    // KB/s samples, a KB being 1000 bytes.
    constexpr int64_t kBytesPerKB = 1000;
    const std::pair<const char*, const std::vector<int32_t>*> directions[] = {
        {"download", &record.download}, {"upload", &record.upload}};
    for (const auto& [direction, samples] : directions) {
        if (samples->empty())
            continue;  // a direction the test does not measure, or no second recorded
        const std::string labels = testLabels + "," + Label("direction", direction);
        Add("velthar_rate_average_bytes_per_second", labels,
            Number(SampleAverage(*samples) * static_cast<double>(kBytesPerKB)));
        Add("velthar_rate_max_bytes_per_second", labels,
            std::to_string(SampleMax(*samples) * kBytesPerKB));
    }

    // Both directions of every test, 0 included; none where it was not
    // measured (a series stored before it was kept).
    const std::pair<const char*, const std::vector<int32_t>*> otherDirections[] = {
        {"download", &record.otherTraffic.download}, {"upload", &record.otherTraffic.upload}};
    for (const auto& [direction, samples] : otherDirections) {
        if (samples->empty())
            continue;
        Add("velthar_other_traffic_average_bytes_per_second",
            testLabels + "," + Label("direction", direction),
            Number(SampleAverage(*samples) * static_cast<double>(kBytesPerKB)));
    }

    if (IsReportedTest(test)) {
        if (const std::optional<double> loss = UploadLossRatio(report.deliveries[test]))
            Add("velthar_udp_upload_loss_ratio", testLabels, Number(*loss));
    }

    constexpr double kMsPerSecond = 1000.0;
    constexpr double kPercent = 100.0;
    const LatencyRecord& latency = record.latency;
    if (const std::optional<double> ms = MedianOfSeconds(latency.medianMs))
        Add("velthar_latency_median_seconds", testLabels, FloatNumber(*ms / kMsPerSecond));
    if (const std::optional<double> ms = MedianOfSeconds(latency.p95Ms))
        Add("velthar_latency_p95_seconds", testLabels, FloatNumber(*ms / kMsPerSecond));
    if (const std::optional<double> percent = MedianOfSeconds(latency.probeLossPercent))
        Add("velthar_latency_probe_loss_ratio", testLabels, FloatNumber(*percent / kPercent));
    if (const std::optional<double> ms = MedianOfSeconds(latency.flowRttMs))
        Add("velthar_flow_rtt_seconds", testLabels, FloatNumber(*ms / kMsPerSecond));
    AddGrade("velthar_latency_added_seconds", "velthar_bufferbloat_grade", testLabels,
             BufferbloatGrade::OfTest(latency, report.idleLatency.medianMs));
}

// The added delay, and a line for every grade (1 for the one given), so
// that a query on one grade finds it in every file.
void MetricsReport::AddGrade(const char* addedName, const char* gradeName,
                             const std::string& labels,
                             const std::optional<BufferbloatGrade>& grade) {
    if (!grade)
        return;
    constexpr double kMsPerSecond = 1000.0;
    Add(addedName, labels, FloatNumber(grade->AddedMs() / kMsPerSecond));
    for (const BufferbloatGrade::Letter letter : kGrades)
        Add(gradeName, labels + "," + Label("grade", BufferbloatGrade::Name(letter)),
            letter == grade->letter() ? "1" : "0");
}

void MetricsReport::Add(const char* name, const std::string& labels, const std::string& value) {
    for (Family& family : families) {
        if (std::string_view(family.name) == name) {
            family.samples.push_back(Sample{labels, value});
            return;
        }
    }
}

std::string MetricsReport::Format() const {
    std::string out;
    for (const Family& family : families) {
        if (family.samples.empty())
            continue;  // a figure nothing in this series measured
        out += std::string("# HELP ") + family.name + " " + family.help + "\n";
        out += std::string("# TYPE ") + family.name + " gauge\n";
        for (const Sample& sample : family.samples)
            out += std::string(family.name) + "{" + sample.labels + "} " + sample.value + "\n";
    }
    return out;
}

bool MetricsReport::Write(const std::string& path, std::string* error) const {
    // QSaveFile never falls back to writing the file in place (that is
    // opt-in), so a failure leaves the previous series' file as it was.
    QSaveFile file(QString::fromStdString(path));
    const auto size = static_cast<qint64>(text.size());
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), size) != size ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                             QFileDevice::ReadGroup | QFileDevice::ReadOther) ||
        !file.commit()) {
        *error = "Cannot write " + path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}
