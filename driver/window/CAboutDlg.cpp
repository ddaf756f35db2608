#include "CAboutDlg.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "ProjectVersion.h"
#include "toolkit/DialogUnits.h"

QIcon DriverIcon() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(128, 128, 128));
    painter.setPen(QPen(QColor(200, 200, 200), 2));
    painter.drawRoundedRect(QRectF(2, 2, 44, 44), 6, 6);
    // A download and an upload curve, as the graphs draw them.
    painter.setPen(QPen(QColor(64, 192, 64), 3));
    painter.drawPolyline(QPolygonF({{6, 40}, {16, 22}, {26, 28}, {42, 10}}));
    painter.setPen(QPen(QColor(64, 64, 192), 3));
    painter.drawPolyline(QPolygonF({{6, 42}, {18, 34}, {30, 36}, {42, 24}}));
    return QIcon(pixmap);
}

namespace velthar {

namespace {
constexpr int kPurposeX = 7;
constexpr int kPurposeY = 45;
constexpr int kPurposeWidth = 108;
constexpr int kPurposeHeight = 25;
}  // namespace

QString CAboutDlg::AboutText() {
    return QStringLiteral("Velthar %1, for TCP and UDP throughput tests against a node.")
        .arg(QString::fromLatin1(NETKIT_VERSION));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Velthar v1.0"));
    setFont(DialogUnits::DialogFont());
    setModal(true);
    const DialogUnits du(font());
    setFixedSize(du.X(176), du.Y(71));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    du.Place(ok, 1, 119, 50, 50, 14);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* icon = new QLabel(this);
    icon->setPixmap(DriverIcon().pixmap(48, 48));
    icon->move(du.X(7), du.Y(14));
    icon->resize(48, 48);

    // Only what is true of this build: no address is published for it.
    const char* labels[] = {"Author:", "EMail:", "Website:"};
    const char* values[] = {"The Velthar developers", "None published", "None; see Help > Manual"};
    for (int row = 0; row < 3; ++row) {
        auto* label = new QLabel(QString::fromLatin1(labels[row]), this);
        du.Place(label, 0, 41, 7 + 13 * row, 40, 8);
        auto* value = new QLabel(QString::fromLatin1(values[row]), this);
        du.Place(value, 0, 85, 7 + 13 * row, 90, 8);
    }
    // Left of OK, below the icon: the program, its version, what it is for.
    auto* purpose = new QLabel(AboutText(), this);
    purpose->setObjectName(QStringLiteral("aboutPurpose"));
    purpose->setWordWrap(true);
    purpose->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    du.Place(purpose, 0, kPurposeX, kPurposeY, kPurposeWidth, kPurposeHeight);
}

}  // namespace velthar
