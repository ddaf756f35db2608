/*
 * Tests events for three keys and hooks one filter into a widget tree as it stands at the call.
 */
#include "KeySwallower.h"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

bool IsSwallowedKey(QEvent* event) {
    // All three types arrive as QKeyEvent, which the cast below relies on.
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease &&
        event->type() != QEvent::ShortcutOverride) {
        return false;
    }
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

void InstallOnTree(QWidget* root, QObject* filter) {
    root->installEventFilter(filter);
    for (QWidget* child : root->findChildren<QWidget*>())
        child->installEventFilter(filter);
}
