#include "ManualViewer.h"

#include <QDesktopServices>
#include <QUrl>
#include <optional>
#include <utility>

#include "ErrorBox.h"

ManualViewer::ManualViewer(ManualLocator locator)
    : locator(std::move(locator)),
      opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

bool ManualViewer::Show(QWidget* parent) const {
    const QString caption = QString::fromLatin1(kCaption);
    const std::optional<QString> manual = locator.Find();
    if (!manual) {
        ShowErrorBox(parent, caption, locator.NotFoundText());
        return false;
    }
    // openUrl only reports whether a viewer (xdg-open and what it picks)
    // could be started; what the viewer then does is beyond our sight.
    if (opener(QUrl::fromLocalFile(*manual)))
        return true;
    ShowErrorBox(parent, caption, locator.NotOpenedText(*manual));
    return false;
}
