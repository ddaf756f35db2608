// Internal to the driver. Keeps Enter and Esc from closing a window or
// pressing a button, whichever control has the focus.
#pragma once

class QObject;
class QEvent;
class QWidget;

// True for a key press or release of Enter, Return or Escape.
bool IsSwallowedKey(QEvent* event);
// Installs `filter` on `root` and on every widget below it.
void InstallOnTree(QWidget* root, QObject* filter);
