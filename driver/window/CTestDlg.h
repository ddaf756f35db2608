// Public within the driver. The "Tests" page: which tests a series runs and
// how many seconds each lasts.
#pragma once

#include <QWidget>

class QLineEdit;

class CTestDlg : public QWidget {
  public:
    static constexpr int kFirstCheckBox = 1013;  // 1012 + TestId
    static constexpr int kSecondsEdit = 1019;
    static constexpr int kWidthUnits = 140;
    static constexpr int kHeightUnits = 160;

    explicit CTestDlg(QWidget* parent = nullptr);

    void OnInitDialog();
    // Window's thread only.
    bool IsTestTicked(int test) const;
    QString SecondsText() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLineEdit* secondsEdit = nullptr;  // 1019
};
