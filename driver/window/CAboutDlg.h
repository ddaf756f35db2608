// Public within the driver. The About box.
#pragma once

#include <QDialog>
#include <QIcon>

// In its own namespace: the node has an about box of the same name, and the
// end-to-end tests link both programs into one process.
namespace velthar {
class CAboutDlg : public QDialog {
  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    // The line below the icon: the program, its version and its purpose.
    static QString AboutText();
};
}  // namespace velthar

// The program's icon, drawn at 48 x 48.
QIcon DriverIcon();
