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
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace nodetest {

struct ShownText {
    int id;
    QString text;
};

struct ErrorBoxSeen {
    QString caption;
    QString text;
};

// Boxes that ShowErrorBox would have shown; reset per test.
inline std::vector<ErrorBoxSeen>& SeenBoxes() {
    static std::vector<ErrorBoxSeen> boxes;
    return boxes;
}

inline void RecordBox(QWidget*, const QString& caption, const QString& text) {
    SeenBoxes().push_back({caption, text});
}

// Lets queued texts land for up to `ms`, returning early once `done` holds.
inline bool ProcessUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline void ProcessFor(int ms) {
    ProcessUntil([] { return false; }, ms);
}

class NodeWindowDriver {
  public:
    NodeWindowDriver() : dialog(std::make_unique<NodeMainDialog>()) {
        SeenBoxes().clear();
        previousPresenter = SetErrorBoxPresenter(RecordBox);
        QObject::connect(dialog.get(), &NodeMainDialog::TextShown,
                         [this](int id, const QString& text) {
                             shown.push_back({id, text});
                         });
    }
    ~NodeWindowDriver() {
        dialog.reset();
        SetErrorBoxPresenter(previousPresenter);
    }

    NodeMainDialog& Dialog() { return *dialog; }
    template <typename T>
    T* Control(int id) {
        return FindControl<T>(dialog.get(), id);
    }
    QString Text(int id) {
        if (auto* label = Control<QLabel>(id))
            return label->text();
        if (auto* button = Control<QPushButton>(id))
            return button->text();
        if (auto* edit = Control<QLineEdit>(id))
            return edit->text();
        return QStringLiteral("<no control %1>").arg(id);
    }
    bool WaitForText(int id, const QString& text, int ms = 3000) {
        return ProcessUntil([&] { return Text(id) == text; }, ms);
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
    std::unique_ptr<NodeMainDialog> dialog;
    ErrorBoxPresenter previousPresenter = nullptr;
    std::vector<ShownText> shown;
};

}  // namespace nodetest
