// Internal to the driver tests that run against Morquin's window as their
// node, in this process or in one of its own.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "NodeMainDialog.h"
#include "WindowTestSupport.h"

namespace drivertest {

// Types the address and port into the window and presses Host; true once
// the window shows it hosting, within `ms`.
inline bool StartHosting(NodeMainDialog& node, const QString& address, const QString& port,
                         int ms) {
    FindControl<QComboBox>(&node, NodeMainDialog::kHostCombo)->setEditText(address);
    FindControl<QLineEdit>(&node, NodeMainDialog::kPortEdit)->setText(port);
    auto* host = FindControl<QPushButton>(&node, NodeMainDialog::kHostButton);
    host->click();
    return testsupport::ProcessUntil([&] { return host->text() == "Stop"; }, ms);
}

}  // namespace drivertest
