// Internal to the node tests. Drives a real NodeMainDialog the way a user
// would and observes its texts and message boxes.
#pragma once

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "NodeMainDialog.h"
#include "NodeService.h"
#include "WindowTestSupport.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace nodetest {

struct ShownText {
    int id;
    QString text;
};

using testsupport::ProcessFor;
using testsupport::ProcessUntil;
using testsupport::RecordBox;
using testsupport::SeenBox;
using testsupport::SeenBoxes;

class NodeWindowDriver : public testsupport::WindowDriverBase<NodeMainDialog> {
  public:
    NodeWindowDriver() {
        QObject::connect(dialog.get(), &NodeMainDialog::TextShown,
                         [this](int id, const QString& text) {
                             shown.push_back({id, text});
                         });
    }

    // Types the address and port and presses the Host button.
    void PressHost(const QString& address, uint16_t port) {
        Control<QComboBox>(NodeMainDialog::kHostCombo)->setEditText(address);
        Control<QLineEdit>(NodeMainDialog::kPortEdit)->setText(QString::number(port));
        PressHostButton();
    }
    void PressHostButton() {
        Control<QPushButton>(NodeMainDialog::kHostButton)->click();
        ProcessFor(50);
    }
    bool Hosts() { return WaitForText(NodeMainDialog::kHostButton, QStringLiteral("Stop")); }

    // Every text update seen since the last call.
    std::vector<ShownText> TakeShown() { return std::exchange(shown, {}); }

  private:
    std::vector<ShownText> shown;
};

}  // namespace nodetest
