// Velthar without a window, as a process in the driver's namespace of a
// shaped routed network: in the UDP upload tests its lines and its JSON tell
// what was sent, what arrived and the loss, and whether the node reported.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "RoutedNetns.h"
#include "ScriptedNode.h"

namespace {

using testsupport::ChildEnvironment;
using testsupport::ChildProcess;
using testsupport::EnterNamespace;
using testsupport::IpFamily;
using testsupport::RoutedNetns;
using testsupport::ScriptedNode;

constexpr uint16_t kPort = 20000;
constexpr int kSeconds = 3;
constexpr int kSeriesTimeoutMs = 60000;

struct NodeRow {
    const char* name;
    bool reporting;
    // The family of the node's and the driver's addresses.
    IpFamily family = IpFamily::V4;
};

void PrintTo(const NodeRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<double> Numbers(const QJsonValue& array) {
    std::vector<double> numbers;
    for (const QJsonValue& value : array.toArray())
        numbers.push_back(value.toDouble());
    return numbers;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

class HeadlessDeliveryTest : public RoutedNetnsTest, public ::testing::WithParamInterface<NodeRow> {
  protected:
    void TearDown() override {
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
            service.reset();
        }
        scripted.reset();
    }

    QuietNodeObserver nodeObserver;
    std::unique_ptr<NodeService> service;
    std::unique_ptr<ScriptedNode> scripted;
};

TEST_P(HeadlessDeliveryTest, UdpUploadLinesAndJsonCarrySentDeliveredAndLoss) {
    ASSERT_TRUE(net->Shape("100mbit", "100mbit")) << net->Error();
    const std::string nodeAddress = RoutedNetns::NodeAddress(GetParam().family);
    if (GetParam().reporting) {
        EnterNamespace inNode(net->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        service = std::make_unique<NodeService>(nodeObserver);
        ASSERT_TRUE(service->Host(nodeAddress, kPort)) << "the node hosts on " << nodeAddress;
    } else {
        scripted = std::make_unique<ScriptedNode>(net->NodeNs(), nodeAddress, kPort);
        ASSERT_TRUE(scripted->Ok());
    }

    ChildProcess driver(
        {"ip", "netns", "exec", net->DriverNs(), VELTHAR_PROGRAM, "--node", nodeAddress, "--client",
         RoutedNetns::DriverAddress(GetParam().family), "--tests", "4,6", "--seconds",
         std::to_string(kSeconds), "--json", "-", "--no-history"},
        ChildEnvironment::Inherited({"DISPLAY"}));
    ASSERT_TRUE(driver.Started());
    const std::optional<int> status = driver.Wait(kSeriesTimeoutMs);
    const std::string lines = driver.Stderr();
    std::cout << lines;
    ASSERT_EQ(status, std::optional<int>(0)) << lines;

    // A line per recorded second of each test, with the three figures.
    for (const std::string test : {"test 4  ", "test 6  "}) {
        SCOPED_TRACE(test);
        std::vector<std::string> seconds;
        for (const std::string& line : Lines(lines)) {
            if (line.rfind(test, 0) == 0 && line.find(" second ") != std::string::npos)
                seconds.push_back(line);
        }
        ASSERT_EQ(seconds.size(), static_cast<size_t>(kSeconds)) << lines;
        for (const std::string& line : seconds) {
            EXPECT_NE(line.find(" sent "), std::string::npos) << line;
            EXPECT_NE(line.find(" KB/s  delivered "), std::string::npos) << line;
            // A second only as sent shows no loss figure, never 0 %.
            EXPECT_EQ(line.find(" %") != std::string::npos, GetParam().reporting) << line;
            EXPECT_EQ(line.find("no figure from the node") == std::string::npos,
                      GetParam().reporting)
                << line;
        }
    }

    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(driver.Stdout()), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    const QJsonArray tests = document.object()["tests"].toArray();
    ASSERT_EQ(tests.size(), 2);
    for (const QJsonValue& value : tests) {
        const QJsonObject test = value.toObject();
        SCOPED_TRACE("test " + std::to_string(test["id"].toInt()));
        EXPECT_EQ(test["node_reported"].toBool(), GetParam().reporting);
        EXPECT_EQ(test["seconds_as_sent"].toInt(), GetParam().reporting ? 0 : kSeconds);
        const QJsonObject upload = test["upload"].toObject();
        const std::vector<double> delivered = Numbers(upload["samples"]);
        const std::vector<double> sent = Numbers(upload["sent"]);
        const QJsonArray loss = upload["loss_percent"].toArray();
        const QJsonArray fromNode = upload["from_node"].toArray();
        ASSERT_EQ(delivered.size(), static_cast<size_t>(kSeconds));
        ASSERT_EQ(sent.size(), delivered.size());
        ASSERT_EQ(static_cast<size_t>(loss.size()), delivered.size());
        ASSERT_EQ(static_cast<size_t>(fromNode.size()), delivered.size());
        for (size_t k = 0; k < sent.size(); ++k) {
            SCOPED_TRACE("second " + std::to_string(k + 1));
            const auto at = static_cast<qsizetype>(k);
            ASSERT_GT(sent[k], 0.0);
            EXPECT_EQ(fromNode[at].toBool(), GetParam().reporting);
            if (!GetParam().reporting) {
                EXPECT_EQ(delivered[k], sent[k]);
                EXPECT_TRUE(loss[at].isNull());
                continue;
            }
            const double lossOfSamples = std::max(0.0, 100.0 * (sent[k] - delivered[k]) / sent[k]);
            EXPECT_NEAR(loss[at].toDouble(), lossOfSamples, 100.0 / sent[k] + 0.005);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routed, HeadlessDeliveryTest,
                         ::testing::Values(NodeRow{"reportingNode", true},
                                           NodeRow{"nodeWithoutReports", false},
                                           NodeRow{"reportingNodeIpv6", true, IpFamily::V6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
