#include "CAboutDlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "toolkit/DialogUnits.h"

CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Morquin v1.0"));
    setFont(DialogUnits::DialogFont());
    const DialogUnits units(font());
    setFixedSize(units.X(176), units.Y(71));

    auto* iconLabel = new QLabel(this);
    units.Place(iconLabel, 0, 7, 14, 21, 20);
    iconLabel->setPixmap(icon.pixmap(32, 32));

    struct Line {
        const char* caption;
        const char* value;
        int y;
    };
    static constexpr Line kLines[] = {
        {"Author:", "The Morquin developers", 7},
        {"EMail:", "morquin@example.org", 20},
        {"Website:", "https://example.org/morquin", 33},
    };
    for (const Line& line : kLines) {
        units.Place(new QLabel(QString::fromLatin1(line.caption), this), 0, 41, line.y, 40, 8);
        units.Place(new QLabel(QString::fromLatin1(line.value), this), 0, 85, line.y, 88, 8);
    }

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    units.Place(ok, kOkButton, 119, 50, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
