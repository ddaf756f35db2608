// Velthar and Morquin as processes without windows in the routed test
// network's namespaces: what the path tests share. The node is started and
// waited for until it hosts, a driver runs its series with a JSON report
// into the test's own folder, and the report is read back with its
// instants ("second_ends") on the steady clock of the counters' traces.
// A test target that uses it defines VELTHAR_PROGRAM and MORQUIN_PROGRAM
// (the built programs) and links Qt6::Core.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "CounterTrace.h"
#include "RoutedNetns.h"

class ProcessPathTest : public RoutedNetnsTest {
  protected:
    static constexpr int kNodeStartMs = 10000;

    void SetUp() override {
        RoutedNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dir.isValid());
    }

    // The programs see no display, whatever the test's environment holds.
    static testsupport::ChildEnvironment NoDisplay() {
        return testsupport::ChildEnvironment::Inherited(
            {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    }

    // Runs a command in a namespace; a failure ends the test.
    void Run(const std::string& ns, const std::string& command) {
        std::string output;
        ASSERT_EQ(net->Exec(ns, command, &output), 0) << command << ": " << output;
    }

    // Morquin on the node's address, port 20000, once it hosts.
    void StartNode() { StartNode(testsupport::RoutedNetns::kNodeAddress); }
    // The same on `host`: the node's address of either family, or all its
    // addresses.
    void StartNode(const std::string& host) {
        node = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", net->NodeNs(), MORQUIN_PROGRAM,
                                     "--host", host, "--port", "20000"},
            NoDisplay());
        ASSERT_TRUE(node->Started());
        ASSERT_TRUE(node->WaitForOutput("hosting on ", kNodeStartMs)) << node->AllOutput();
    }

    // Velthar in the driver's namespace from `client` to the node: the
    // series of `tests` ("1,4"), `seconds` each, its JSON report at
    // `jsonPath`, nothing kept in a history.
    std::unique_ptr<testsupport::ChildProcess> StartDriver(const std::string& client,
                                                           const std::string& tests, int seconds,
                                                           const std::string& jsonPath) {
        return StartDriver(client, tests, seconds, jsonPath,
                           testsupport::RoutedNetns::kNodeAddress);
    }
    // The same to the node at `nodeAddress` (of the family of `client`).
    std::unique_ptr<testsupport::ChildProcess> StartDriver(const std::string& client,
                                                           const std::string& tests, int seconds,
                                                           const std::string& jsonPath,
                                                           const std::string& nodeAddress) {
        auto driver = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", net->DriverNs(), VELTHAR_PROGRAM,
                                     "--node", nodeAddress, "--client", client, "--seconds",
                                     std::to_string(seconds), "--tests", tests, "--json", jsonPath,
                                     "--no-history"},
            NoDisplay());
        EXPECT_TRUE(driver->Started());
        return driver;
    }

    std::string Path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    static QJsonObject ReadJson(const std::string& path) {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
        return document.object();
    }

    // The report's test `id`; empty when the series holds none.
    static QJsonObject TestOf(const QJsonObject& root, int id) {
        for (const QJsonValue& test : root["tests"].toArray()) {
            if (test.toObject()["id"].toInt() == id)
                return test.toObject();
        }
        return {};
    }

    // A realtime instant of the report ("2027-01-03T16:25:07.869Z") on the
    // steady clock that the counters' traces read.
    static testsupport::CounterTrace::Clock::time_point OnTraceClock(const QJsonValue& isoTime) {
        using Clock = testsupport::CounterTrace::Clock;
        const int64_t realtimeMs =
            QDateTime::fromString(isoTime.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
        const auto nowRealtime = std::chrono::system_clock::now();
        const auto nowSteady = Clock::now();
        const auto behind = nowRealtime - std::chrono::system_clock::time_point(
                                              std::chrono::milliseconds(realtimeMs));
        return nowSteady - std::chrono::duration_cast<Clock::duration>(behind);
    }

    QTemporaryDir dir;
    std::unique_ptr<testsupport::ChildProcess> node;
};
