// The series' summary for Prometheus: its exact lines for a small series,
// label values escaped, figures nothing measured left out, the file replaced
// whole, and Prometheus' own checker accepting it.
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MetricsReport.h"
#include "ResetRecords.h"

namespace {

// Two tests of two seconds each: TCP upload with latency figures, UDP upload
// with the node's figures for its loss.
SeriesReport SmallReport() {
    SeriesReport report;
    report.node = "198.18.0.1";
    report.client = "198.18.0.2";
    report.port = 20000;
    report.testSeconds = 2;
    report.startTime = "2026-12-14T09:30:00Z";
    report.captureInterface = "veth1";
    report.captureDrops = 3;
    report.end = SeriesEnd::Finished;
    report.tests = {1, 4};
    report.results = ResetRecords();
    report.results[1].upload = {1000, 3001};
    report.results[1].max = 3001;
    // Seconds without a figure count for nothing, not as 0.
    report.results[1].latency.medianMs = {10.0f, std::nullopt, 20.0f, 30.0f};
    report.results[1].latency.p95Ms = {40.0f, 60.0f};
    report.results[1].latency.probeLossPercent = {0.0f, 10.0f, std::nullopt};
    report.results[1].latency.flowRttMs = {12.5f};
    report.results[1].otherTraffic = {{3750, 0}, {0, 1}};
    report.results[4].upload = {500, 700};
    report.results[4].max = 700;
    // Lost 50 % of 3000 KB and 20 % of 1000 KB: 1700 of 4000 KB sent.
    report.deliveries[4].sentKBps = {3000, 1000};
    report.deliveries[4].lossPercent = {50.0, 20.0};
    report.deliveries[4].fromNode = {true, true};
    return report;
}

TEST(MetricsReportTest, SmallSeriesGivesExactlyTheseLines) {
    const std::string expected =
        "# HELP velthar_series_start_time_seconds When the series started, in seconds since "
        "1970-01-01 00:00 UTC.\n"
        "# TYPE velthar_series_start_time_seconds gauge\n"
        "velthar_series_start_time_seconds{node=\"198.18.0.1\"} 1797240600\n"
        "# HELP velthar_series_end How the series ended: 1 for its reason (finished, stopped, "
        "node_stopped, connection_closed), 0 for the others.\n"
        "# TYPE velthar_series_end gauge\n"
        "velthar_series_end{node=\"198.18.0.1\",reason=\"finished\"} 1\n"
        "velthar_series_end{node=\"198.18.0.1\",reason=\"stopped\"} 0\n"
        "velthar_series_end{node=\"198.18.0.1\",reason=\"node_stopped\"} 0\n"
        "velthar_series_end{node=\"198.18.0.1\",reason=\"connection_closed\"} 0\n"
        "# HELP velthar_series_test_length_seconds The length the series gave each test.\n"
        "# TYPE velthar_series_test_length_seconds gauge\n"
        "velthar_series_test_length_seconds{node=\"198.18.0.1\"} 2\n"
        "# HELP velthar_capture_dropped_datagrams Datagrams the capture lost during the series; "
        "above 0 the rates may read low.\n"
        "# TYPE velthar_capture_dropped_datagrams gauge\n"
        "velthar_capture_dropped_datagrams{node=\"198.18.0.1\"} 3\n"
        "# HELP velthar_rate_average_bytes_per_second A test's mean rate in one direction over "
        "its recorded seconds, in bytes of whole IPv4 datagrams per second.\n"
        "# TYPE velthar_rate_average_bytes_per_second gauge\n"
        "velthar_rate_average_bytes_per_second{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - "
        "Upload test\",direction=\"upload\"} 2000500\n"
        "velthar_rate_average_bytes_per_second{node=\"198.18.0.1\",test=\"4\",test_name=\"UDP - "
        "Upload test\",direction=\"upload\"} 600000\n"
        "# HELP velthar_rate_max_bytes_per_second A test's largest one-second rate in one "
        "direction, in bytes of whole IPv4 datagrams per second.\n"
        "# TYPE velthar_rate_max_bytes_per_second gauge\n"
        "velthar_rate_max_bytes_per_second{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - "
        "Upload test\",direction=\"upload\"} 3001000\n"
        "velthar_rate_max_bytes_per_second{node=\"198.18.0.1\",test=\"4\",test_name=\"UDP - "
        "Upload test\",direction=\"upload\"} 700000\n"
        "# HELP velthar_other_traffic_average_bytes_per_second What else the captured interface "
        "carried beside the test's own datagrams: its mean over a test's recorded seconds in one "
        "direction, in bytes of whole IPv4 datagrams per second.\n"
        "# TYPE velthar_other_traffic_average_bytes_per_second gauge\n"
        "velthar_other_traffic_average_bytes_per_second{node=\"198.18.0.1\",test=\"1\","
        "test_name=\"TCP - Upload test\",direction=\"download\"} 1875000\n"
        "velthar_other_traffic_average_bytes_per_second{node=\"198.18.0.1\",test=\"1\","
        "test_name=\"TCP - Upload test\",direction=\"upload\"} 500\n"
        "# HELP velthar_udp_upload_loss_ratio UDP upload tests: the share of the bytes sent that "
        "did not reach the node, over the seconds the node gave its figure for.\n"
        "# TYPE velthar_udp_upload_loss_ratio gauge\n"
        "velthar_udp_upload_loss_ratio{node=\"198.18.0.1\",test=\"4\",test_name=\"UDP - Upload "
        "test\"} 0.425\n"
        "# HELP velthar_latency_median_seconds The median over a test's seconds of each second's "
        "median probe round-trip time under load.\n"
        "# TYPE velthar_latency_median_seconds gauge\n"
        "velthar_latency_median_seconds{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - Upload "
        "test\"} 0.02\n"
        "# HELP velthar_latency_p95_seconds The median over a test's seconds of each second's "
        "95th percentile probe round-trip time under load.\n"
        "# TYPE velthar_latency_p95_seconds gauge\n"
        "velthar_latency_p95_seconds{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - Upload "
        "test\"} 0.05\n"
        "# HELP velthar_latency_probe_loss_ratio The median over a test's seconds of each "
        "second's share of probes that never came back.\n"
        "# TYPE velthar_latency_probe_loss_ratio gauge\n"
        "velthar_latency_probe_loss_ratio{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - "
        "Upload test\"} 0.05\n"
        "# HELP velthar_flow_rtt_seconds TCP tests: the median over the test's seconds of the "
        "test flow's round-trip time, taken from its TCP timestamps.\n"
        "# TYPE velthar_flow_rtt_seconds gauge\n"
        "velthar_flow_rtt_seconds{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - Upload "
        "test\"} 0.0125\n";
    EXPECT_EQ(MetricsReport(SmallReport()).Text(), expected);
}

// The grade's families: the added delay and a line per grade, per test and
// for the series (its worst test); none without the idle figure.
TEST(MetricsReportTest, GradesEachTestAndTheSeries) {
    SeriesReport report = SmallReport();
    const std::string ungraded = MetricsReport(report).Text();
    EXPECT_EQ(ungraded.find("bufferbloat"), std::string::npos) << ungraded;
    EXPECT_EQ(ungraded.find("latency_added"), std::string::npos) << ungraded;

    report.idleLatency = {0.5f, 1.0f};  // test 1: median 20 ms, 19.5 ms added
    const std::string text = MetricsReport(report).Text();
    const std::string test1 = "{node=\"198.18.0.1\",test=\"1\",test_name=\"TCP - Upload test\"";
    EXPECT_NE(text.find("\nvelthar_latency_added_seconds" + test1 + "} 0.0195\n"),
              std::string::npos)
        << text;
    std::string lines;
    for (const char* grade : {"A+", "A", "B", "C", "D", "F"})
        lines += "velthar_bufferbloat_grade" + test1 + ",grade=\"" + grade + "\"} " +
                 (std::string(grade) == "A" ? "1" : "0") + "\n";
    EXPECT_NE(text.find("# TYPE velthar_bufferbloat_grade gauge\n" + lines), std::string::npos)
        << text;
    std::string series = "velthar_series_latency_added_seconds{node=\"198.18.0.1\"} 0.0195\n";
    EXPECT_NE(text.find(series), std::string::npos) << text;
    EXPECT_NE(text.find("velthar_series_bufferbloat_grade{node=\"198.18.0.1\",grade=\"A\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("velthar_series_bufferbloat_grade{node=\"198.18.0.1\",grade=\"F\"} 0\n"),
              std::string::npos)
        << text;
    // Test 4 measured no latency: no grade.
    EXPECT_EQ(text.find("velthar_bufferbloat_grade{node=\"198.18.0.1\",test=\"4\""),
              std::string::npos)
        << text;
}

struct EscapeRow {
    const char* name;
    std::string value;
    std::string escaped;
};

void PrintTo(const EscapeRow& row, std::ostream* out) {
    *out << row.name;
}

class LabelEscapeTest : public ::testing::TestWithParam<EscapeRow> {};

// The value is escaped where the format asks it to be, and only there; the
// node's label in the file carries the escaped text, and the line stays one
// line.
TEST_P(LabelEscapeTest, NodeLabelIsEscaped) {
    const EscapeRow& row = GetParam();
    EXPECT_EQ(MetricsReport::EscapeLabelValue(row.value), row.escaped);

    SeriesReport report = SmallReport();
    report.node = row.value;
    const std::string text = MetricsReport(report).Text();
    EXPECT_NE(text.find("velthar_capture_dropped_datagrams{node=\"" + row.escaped + "\"} 3\n"),
              std::string::npos)
        << text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("velthar_", 0) == 0 || line.rfind("# ", 0) == 0, true) << line;
}

INSTANTIATE_TEST_SUITE_P(Values, LabelEscapeTest,
                         ::testing::Values(EscapeRow{"plain", "node.example", "node.example"},
                                           EscapeRow{"double_quote", "a\"b", "a\\\"b"},
                                           EscapeRow{"backslash", "a\\b", "a\\\\b"},
                                           EscapeRow{"line_feed", "a\nb", "a\\nb"},
                                           EscapeRow{"escape_looking_text", "\\n\"", "\\\\n\\\""},
                                           EscapeRow{"braces_comma_equals", "a},b=\"c",
                                                     "a},b=\\\"c"},
                                           EscapeRow{"utf8_kept",
                                                     "n\xC3\xB6"
                                                     "de",
                                                     "n\xC3\xB6"
                                                     "de"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AbsentRow {
    const char* name;
    void (*change)(SeriesReport&);
    std::vector<std::string> absent;   // families with no line at all
    std::vector<std::string> present;  // families still there
};

void PrintTo(const AbsentRow& row, std::ostream* out) {
    *out << row.name;
}

class AbsentFigureTest : public ::testing::TestWithParam<AbsentRow> {};

// A figure that nothing measured has no line, and no HELP or TYPE either:
// never a 0 that would read as "no delay" or "no loss".
TEST_P(AbsentFigureTest, UnmeasuredFiguresHaveNoLines) {
    SeriesReport report = SmallReport();
    GetParam().change(report);
    const std::string text = MetricsReport(report).Text();
    for (const std::string& family : GetParam().absent)
        EXPECT_EQ(text.find(family), std::string::npos) << family << "\n" << text;
    for (const std::string& family : GetParam().present)
        EXPECT_NE(text.find("\n" + family + "{"), std::string::npos) << family << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbsentFigureTest,
    ::testing::Values(
        AbsentRow{"no_latency_records",
                  [](SeriesReport& r) { r.results[1].latency = LatencyRecord{}; },
                  {"velthar_latency_", "velthar_flow_rtt_seconds"},
                  {"velthar_rate_average_bytes_per_second", "velthar_udp_upload_loss_ratio"}},
        AbsentRow{"latency_seconds_without_figures",
                  [](SeriesReport& r) {
                      r.results[1].latency.medianMs = {std::nullopt, std::nullopt};
                      r.results[1].latency.flowRttMs = {std::nullopt};
                  },
                  {"velthar_latency_median_seconds", "velthar_flow_rtt_seconds"},
                  {"velthar_latency_p95_seconds", "velthar_latency_probe_loss_ratio"}},
        AbsentRow{"no_other_traffic_kept",
                  [](SeriesReport& r) { r.results[1].otherTraffic = OtherTraffic{}; },
                  {"velthar_other_traffic_"},
                  {"velthar_rate_average_bytes_per_second", "velthar_latency_median_seconds"}},
        AbsentRow{"node_gave_no_figure",
                  [](SeriesReport& r) {
                      r.deliveries[4].lossPercent = {std::nullopt, std::nullopt};
                      r.deliveries[4].fromNode = {false, false};
                  },
                  {"velthar_udp_upload_loss_ratio"},
                  {"velthar_rate_max_bytes_per_second"}},
        AbsentRow{"series_stopped_before_any_second",
                  [](SeriesReport& r) {
                      r.end = SeriesEnd::Stopped;
                      for (TestResult& record : r.results)
                          record = TestResult{record.name, {}, {}, 0, {}, {}};
                      r.deliveries = {};
                  },
                  {"velthar_rate_", "velthar_udp_upload_loss_ratio", "velthar_latency_",
                   "velthar_flow_rtt_seconds", "velthar_other_traffic_"},
                  {"velthar_series_end", "velthar_series_start_time_seconds",
                   "velthar_capture_dropped_datagrams"}},
        AbsentRow{"unreadable_start_time",
                  [](SeriesReport& r) { r.startTime = "yesterday"; },
                  {"velthar_series_start_time_seconds"},
                  {"velthar_series_end"}}),
    [](const auto& info) { return std::string(info.param.name); });

class SeriesEndLineTest : public ::testing::TestWithParam<SeriesEnd> {};

// Exactly one reason reads 1, the series' own.
TEST_P(SeriesEndLineTest, OnlyTheSeriesReasonReadsOne) {
    SeriesReport report = SmallReport();
    report.end = GetParam();
    const std::string text = MetricsReport(report).Text();
    const std::string own = std::string("reason=\"") + SeriesEndName(GetParam()) + "\"} 1\n";
    EXPECT_NE(text.find(own), std::string::npos) << text;
    size_t ones = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("velthar_series_end{", 0) == 0 && line.substr(line.size() - 2) == " 1")
            ++ones;
    }
    EXPECT_EQ(ones, 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(Ends, SeriesEndLineTest,
                         ::testing::Values(SeriesEnd::Finished, SeriesEnd::Stopped,
                                           SeriesEnd::NodeStopped, SeriesEnd::ConnectionClosed),
                         [](const auto& info) { return std::string(SeriesEndName(info.param)); });

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The collector may read the file at any moment: a reader that opened the
// previous file goes on reading it whole, the path changes to the new file at
// once (a new inode, not the old one rewritten), nothing else is left in the
// folder, and the file is readable by the collector's user, also where the
// previous file was not.
TEST(MetricsReportWriteTest, ReplacesTheFileWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("velthar.prom").toStdString();
    const std::string previous = "velthar_series_end{node=\"old\",reason=\"finished\"} 1\n";
    std::ofstream(path) << previous;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::FILE* reader = std::fopen(path.c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    const MetricsReport metrics(SmallReport());
    std::string error;
    ASSERT_TRUE(metrics.Write(path, &error)) << error;

    std::string held(previous.size() + 16, '\0');
    held.resize(std::fread(held.data(), 1, held.size(), reader));
    std::fclose(reader);
    EXPECT_EQ(held, previous) << "the open reader saw the old file change";
    EXPECT_EQ(ReadFile(path), metrics.Text());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"velthar.prom"});
}

// A folder that does not exist: false, the path named, nothing created.
TEST(MetricsReportWriteTest, MissingFolderFailsNamingThePath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("absent/velthar.prom").toStdString();
    std::string error;
    EXPECT_FALSE(MetricsReport(SmallReport()).Write(path, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

// Prometheus' own checker (Debian package "prometheus") reads the file as
// the server would and lints the names, units and help texts. A report with
// every family, and one whose label values need escaping.
TEST(MetricsReportPromtoolTest, PromtoolAcceptsTheFile) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed here (Debian package prometheus)";
    SeriesReport awkward = SmallReport();
    awkward.node = "node \"a\"\\b\nc";
    awkward.end = SeriesEnd::ConnectionClosed;
    awkward.idleLatency = {0.5f, 1.0f};  // with the grade's families
    for (const SeriesReport& report : {SmallReport(), awkward}) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string path = dir.filePath("velthar.prom").toStdString();
        const std::string output = dir.filePath("promtool.out").toStdString();
        std::string error;
        ASSERT_TRUE(MetricsReport(report).Write(path, &error)) << error;
        const int status =
            std::system(("promtool check metrics < " + path + " > " + output + " 2>&1").c_str());
        EXPECT_EQ(status, 0) << ReadFile(output) << "\n" << ReadFile(path);
        EXPECT_EQ(ReadFile(output), "") << "promtool has remarks";
    }
}

}  // namespace
