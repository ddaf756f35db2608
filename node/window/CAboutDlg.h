// Public. The node's About box.
#pragma once

#include <QDialog>

class QIcon;

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kOkButton = 1;

    explicit CAboutDlg(const QIcon& icon, QWidget* parent = nullptr);
};
