#include "CTestDlg.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <algorithm>

#include "KeySwallower.h"
#include "toolkit/DialogUnits.h"

namespace {
struct CheckRow {
    int id;
    const char* text;
    int y;
    int width;
};

constexpr CheckRow kChecks[] = {
    {1013, "Test 1: TCP Upload Test", 23, 93},
    {1014, "Test 2: TCP Download Test", 35, 103},
    {1015, "Test 3: TCP Upload/Download Test", 47, 124},
    {1016, "Test 4: UDP Upload Test", 76, 94},
    {1017, "Test 5: UDP Download Test", 88, 103},
    {1018, "Test 6: UDP Upload/Download Test", 100, 124},
};

void Group(QWidget* parent, const DialogUnits& du, const char* text, int x, int y, int w, int h) {
    auto* box = new QGroupBox(QString::fromLatin1(text), parent);
    du.Place(box, 0, x, y, w, h);
    box->lower();
}

// The page's boxes were laid out for a check mark followed closely by its
// text; the wider gap of Qt's styles cuts off the longest texts ("Test 3:
// TCP Upload/Download Test"), so the gap is narrowed on this page only.
class CheckBoxStyle : public QProxyStyle {
  public:
    using QProxyStyle::QProxyStyle;
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_CheckBoxLabelSpacing)
            return kLabelSpacing;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

  private:
    static constexpr int kLabelSpacing = 3;
};

// Inner groups one unit wider and boxes one unit further left than the
// page's grid, so that each box with its whole text lies inside its group.
constexpr int kInnerGroupWidth = 133;
constexpr int kCheckX = 6;
}  // namespace

CTestDlg::CTestDlg(QWidget* parent) : QWidget(parent) {
    setFont(DialogUnits::DialogFont());
    const DialogUnits du(font());
    resize(du.X(kWidthUnits), du.Y(kHeightUnits));

    Group(this, du, "UDP Tests", 4, 65, kInnerGroupWidth, 49);
    Group(this, du, "TCP Tests", 4, 12, kInnerGroupWidth, 49);
    Group(this, du, "Time Length Per Test", 4, 116, kInnerGroupWidth, 40);
    Group(this, du, "Run Tests", 0, 0, 139, 160);
    auto* style = new CheckBoxStyle();
    style->setParent(this);
    for (const CheckRow& row : kChecks) {
        auto* box = new QCheckBox(QString::fromLatin1(row.text), this);
        box->setStyle(style);
        du.Place(box, row.id, kCheckX, row.y, row.width, 10);
        box->resize(std::max(box->width(), box->sizeHint().width()), box->height());
    }
    secondsEdit = new QLineEdit(this);
    du.Place(secondsEdit, kSecondsEdit, 7, 128, 21, 12);
    auto* seconds = new QLabel(QStringLiteral("Seconds"), this);
    du.Place(seconds, 0, 32, 130, 28, 8);
    seconds->resize(std::max(seconds->width(), seconds->sizeHint().width()), seconds->height());

    InstallOnTree(this, this);
}

void CTestDlg::OnInitDialog() {
    for (const CheckRow& row : kChecks) {
        findChild<QCheckBox*>(QString::number(row.id))->setChecked(true);
    }
    secondsEdit->setMaxLength(3);
    secondsEdit->setText(QStringLiteral("30"));
}

bool CTestDlg::IsTestTicked(int test) const {
    const auto* box = findChild<QCheckBox*>(QString::number(kFirstCheckBox - 1 + test));
    return box && box->isChecked();
}

QString CTestDlg::SecondsText() const {
    return secondsEdit->text();
}

bool CTestDlg::eventFilter(QObject* watched, QEvent* event) {
    if (IsSwallowedKey(event)) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
