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
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

namespace drivertest {

struct SeenBox {
    QString caption;
    QString text;
};

// Boxes that ShowErrorBox would have shown.
inline std::vector<SeenBox>& SeenBoxes() {
    static std::vector<SeenBox> boxes;
    return boxes;
}

inline void RecordBox(QWidget*, const QString& caption, const QString& text) {
    SeenBoxes().push_back({caption, text});
}

// Lets queued texts land for up to `ms`, returning early once `done` holds.
inline bool ProcessUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

class DriverWindowDriver {
  public:
    DriverWindowDriver() {
        SeenBoxes().clear();
        previousPresenter = SetErrorBoxPresenter(RecordBox);
        dialog = std::make_unique<DriverMainDialog>();
    }
    ~DriverWindowDriver() {
        dialog.reset();
        SetErrorBoxPresenter(previousPresenter);
    }

    DriverMainDialog& Dialog() { return *dialog; }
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
        if (auto* combo = Control<QComboBox>(id))
            return combo->currentText();
        return QStringLiteral("<no control %1>").arg(id);
    }
    bool WaitForText(int id, const QString& text, int ms = 3000) {
        return ProcessUntil([&] { return Text(id) == text; }, ms);
    }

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

  private:
    std::unique_ptr<DriverMainDialog> dialog;
    ErrorBoxPresenter previousPresenter = nullptr;
};

}  // namespace drivertest
