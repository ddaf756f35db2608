// Test support for Help > Manual: puts a window's manual viewer on a program
// folder of its own, with or without the manual installed beside it, and
// records what it asks the desktop to open instead of starting a browser.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <vector>

#include "toolkit/ManualLocator.h"
#include "toolkit/ManualViewer.h"

namespace testsupport {

class ManualRig {
  public:
    ManualRig(ManualViewer& viewer, const QString& page, bool installed)
        : html(root.filePath(QStringLiteral("share/doc/%1/%1.1.html").arg(page))) {
        QDir(root.path()).mkpath(QStringLiteral("bin"));
        if (installed) {
            QDir(root.path()).mkpath(QStringLiteral("share/doc/") + page);
            QFile file(html);
            made = file.open(QIODevice::WriteOnly);
        }
        viewer.SetLocator(ManualLocator(page, root.filePath(QStringLiteral("bin")),
                                        root.filePath(QStringLiteral("no-system-doc"))));
        // Shared with the opener, which the window keeps after the rig is gone.
        viewer.SetOpener([opened = opened](const QUrl& url) {
            opened->push_back(url);
            return true;
        });
    }

    bool Ready(bool installed) const { return root.isValid() && made == installed; }
    QString HtmlPath() const { return html; }
    const std::vector<QUrl>& Opened() const { return *opened; }

  private:
    QTemporaryDir root;
    QString html;
    bool made = false;
    std::shared_ptr<std::vector<QUrl>> opened = std::make_shared<std::vector<QUrl>>();
};

}  // namespace testsupport
