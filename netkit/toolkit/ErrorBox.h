// Public. The OK-only message box that reports a failed endpoint start.
#pragma once

#include <QString>

class QWidget;

// Shows `text` under `caption` with an OK button, modal to parent. Tests
// replace the presenter to observe boxes instead of waiting on them.
using ErrorBoxPresenter = void (*)(QWidget* parent, const QString& caption, const QString& text);

void ShowErrorBox(QWidget* parent, const QString& caption, const QString& text);
// Returns the previous presenter; nullptr restores the real message box.
ErrorBoxPresenter SetErrorBoxPresenter(ErrorBoxPresenter presenter);
