// Test support for the programs' windows: message boxes observed instead of
// shown, and a way to let queued texts land.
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
#include <vector>

#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"

class QWidget;

namespace testsupport {

struct SeenBox {
    QString caption;
    QString text;
};

// Boxes that ShowErrorBox would have shown; tests clear it as they start.
inline std::vector<SeenBox>& SeenBoxes() {
    static std::vector<SeenBox> boxes;
    return boxes;
}

// An ErrorBoxPresenter that records instead of waiting for a click.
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

// Owns one program window for a test and reads its controls by id. Message
// boxes are recorded in SeenBoxes() while it lives.
template <typename Window>
class WindowDriverBase {
  public:
    WindowDriverBase() {
        SeenBoxes().clear();
        previousPresenter = SetErrorBoxPresenter(RecordBox);
        dialog = std::make_unique<Window>();
    }
    ~WindowDriverBase() {
        dialog.reset();
        SetErrorBoxPresenter(previousPresenter);
    }
    WindowDriverBase(const WindowDriverBase&) = delete;
    WindowDriverBase& operator=(const WindowDriverBase&) = delete;

    Window& Dialog() { return *dialog; }
    template <typename T>
    T* Control(int id) {
        return FindControl<T>(dialog.get(), id);
    }
    // The text a person sees in the control with this id.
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

  protected:
    std::unique_ptr<Window> dialog;

  private:
    ErrorBoxPresenter previousPresenter = nullptr;
};

}  // namespace testsupport
