// Internal to the driver tests. Drives a real DriverMainDialog the way a
// user would, and observes its texts and message boxes.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DriverMainDialog.h"
#include "WindowTestSupport.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace drivertest {

using testsupport::ProcessFor;
using testsupport::ProcessUntil;
using testsupport::RecordBox;
using testsupport::SeenBox;
using testsupport::SeenBoxes;

class DriverWindowDriver : public testsupport::WindowDriverBase<DriverMainDialog> {
  public:
    // Fills the Net page and the Tests page as a person would.
    void Fill(const QString& node, const QString& client, const QString& port) {
        Control<QLineEdit>(1010)->setText(node);
        Control<QComboBox>(1022)->setEditText(client);
        Control<QLineEdit>(1009)->setText(port);
    }
    void Tick(const std::vector<int>& tests, const QString& seconds) {
        for (int test = 1; test <= 6; ++test) {
            bool ticked = false;
            for (int t : tests)
                ticked = ticked || t == test;
            Control<QCheckBox>(1012 + test)->setChecked(ticked);
        }
        Control<QLineEdit>(1019)->setText(seconds);
    }
    void PressStart() { Control<QPushButton>(1011)->click(); }

    // Everything a series starts is stopped again.
    bool AllStopped() {
        return !dialog->IsCaptureRunning() && !dialog->IsDatagramEndpointStarted() &&
               !dialog->IsStreamClientConnected() && !dialog->IsMeterRunning() &&
               !dialog->IsGeneratorRunning();
    }
};

}  // namespace drivertest
