// Public. Help > Manual of both programs: opens the program's manual in the
// desktop's viewer, or says in a message box where the manual is.
#pragma once

#include <QString>
#include <functional>
#include <utility>

#include "ManualLocator.h"

class QUrl;
class QWidget;

class ManualViewer {
  public:
    // Hands a URL to the desktop; false when nothing could take it. The
    // default is QDesktopServices::openUrl; tests put in their own, so that
    // no browser starts.
    using UrlOpener = std::function<bool(const QUrl& url)>;

    static constexpr const char* kCaption = "Manual";

    explicit ManualViewer(ManualLocator locator);

    // Opens the manual found by the locator; where there is none, or the
    // desktop could not open it, shows the box (ShowErrorBox) that says
    // where it is. True when the desktop took the manual.
    bool Show(QWidget* parent) const;

    void SetLocator(ManualLocator replacement) { locator = std::move(replacement); }
    void SetOpener(UrlOpener replacement) { opener = std::move(replacement); }
    const ManualLocator& Locator() const { return locator; }

  private:
    ManualLocator locator;
    UrlOpener opener;
};
