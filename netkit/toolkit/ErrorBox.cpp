#include "ErrorBox.h"

#include <QMessageBox>
#include <atomic>

namespace {
std::atomic<ErrorBoxPresenter> presenterOverride{nullptr};
}

void ShowErrorBox(QWidget* parent, const QString& caption, const QString& text) {
    if (ErrorBoxPresenter presenter = presenterOverride.load()) {
        presenter(parent, caption, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}

ErrorBoxPresenter SetErrorBoxPresenter(ErrorBoxPresenter presenter) {
    return presenterOverride.exchange(presenter);
}
