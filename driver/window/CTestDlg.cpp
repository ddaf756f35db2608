#include "CTestDlg.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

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
}  // namespace

CTestDlg::CTestDlg(QWidget* parent) : QWidget(parent) {
    setFont(DialogUnits::DialogFont());
    const DialogUnits du(font());
    resize(du.X(140), du.Y(160));

    Group(this, du, "UDP Tests", 4, 65, 131, 49);
    Group(this, du, "TCP Tests", 4, 12, 131, 49);
    Group(this, du, "Time Length Per Test", 4, 116, 131, 40);
    Group(this, du, "Run Tests", 0, 0, 139, 160);
    for (const CheckRow& row : kChecks) {
        auto* box = new QCheckBox(QString::fromLatin1(row.text), this);
        du.Place(box, row.id, 7, row.y, row.width, 10);
    }
    secondsEdit = new QLineEdit(this);
    du.Place(secondsEdit, kSecondsEdit, 7, 128, 21, 12);
    auto* seconds = new QLabel(QStringLiteral("Seconds"), this);
    du.Place(seconds, 0, 32, 130, 28, 8);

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
