#include "CNetDlg.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStringList>
#include <QThread>
#include <algorithm>

#include "HostNameLookup.h"
#include "KeySwallower.h"
#include "MachineAddresses.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"
#include "toolkit/TextNumbers.h"

namespace {
constexpr int kMaxTextLength = 79;

QLabel* Label(QWidget* parent, const DialogUnits& du, const char* text, int x, int y, int w,
              int h) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    du.Place(label, 0, x, y, w, h);
    // Qt's font draws a few labels a pixel or two wider than their box.
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());
    return label;
}

void Group(QWidget* parent, const DialogUnits& du, const char* text, int x, int y, int w, int h) {
    auto* box = new QGroupBox(QString::fromLatin1(text), parent);
    du.Place(box, 0, x, y, w, h);
    box->lower();
}

// Runs fn on the page's thread: at once when already there, otherwise queued
// without waiting (the page's thread may be waiting for the caller).
template <typename Fn>
void OnPageThread(QWidget* page, UiMailbox& mailbox, Fn&& fn) {
    if (QThread::currentThread() == page->thread()) {
        fn();
    } else {
        mailbox.Post(std::forward<Fn>(fn));
    }
}
// The status group holds five lines a line and a quarter apart: the three
// status texts, the latency and, while there is any, the other traffic; the
// notes follow below the group.
constexpr int kStatusGroupHeight = 60;
constexpr int kDownloadLineY = 99;
constexpr int kUploadLineY = 109;
constexpr int kLatencyLineY = 119;
constexpr int kOtherTrafficLineY = 129;
constexpr int kLatencyLineWidth = 130;
constexpr int kOtherTrafficLineWidth = 132;
constexpr int kLineHeight = 8;
constexpr const char* kNoLatencyLine = "Latency (ms): -";
// A line drawn smaller than this share of the dialog font is hard to read.
constexpr double kSmallestReadableScale = 0.7;

// The dialog font, made smaller where `text` would not fit the label's
// width: every figure of the line stays readable rather than cut off.
QFont FontFitting(const QFont& dialogFont, const QString& text, int width) {
    QFont font = dialogFont;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int advance = QFontMetrics(font).horizontalAdvance(text);
        if (advance <= width)
            break;
        const double scale = 0.97 * width / advance;
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * scale);
        else
            font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * scale)));
    }
    return font;
}
// The notes below the status group, in dialog units.
constexpr int kNotesX = 5;
constexpr int kNotesY = 141;
constexpr int kNotesWidth = 130;
constexpr int kCaptureWarningHeight = 20;
constexpr int kDeliveryNoteHeight = 10;
}  // namespace

CNetDlg::CNetDlg(QWidget* parent)
    : QWidget(parent),
      inputCheck(StartInputCheck::FamilyResolver(&LookUpHostName), &MachineAddresses,
                 &OwnsClientAddress) {
    setFont(DialogUnits::DialogFont());
    const DialogUnits du(font());
    resize(du.X(kWidthUnits), du.Y(kHeightUnits));

    Group(this, du, "Client", 0, 0, 140, 74);
    Label(this, du, "Node Port:", 5, 13, 36, 8);
    nodePortEdit = new QLineEdit(this);
    du.Place(nodePortEdit, 1009, 43, 10, 30, 14);
    Label(this, du, "Node IP:", 5, 28, 29, 8);
    nodeAddress = new QLineEdit(this);
    du.Place(nodeAddress, 1010, 43, 25, 88, 14);
    Label(this, du, "Client IP:", 5, 42, 30, 8);
    clientAddress = new QComboBox(this);
    clientAddress->setEditable(true);
    clientAddress->setInsertPolicy(QComboBox::NoInsert);
    // The drop-down's height in units is that of its open list; the closed
    // box keeps the height of one line.
    du.Place(clientAddress, 1022, 43, 40, 88, 58);
    clientAddress->resize(clientAddress->width(), du.Y(12));
    startButton = new QPushButton(QStringLiteral("Start"), this);
    startButton->setAutoDefault(false);
    du.Place(startButton, 1011, 93, 58, 38, 11);
    QObject::connect(startButton, &QPushButton::clicked, this, [this] { OnStart(); });

    Group(this, du, "Status", 0, 79, 139, kStatusGroupHeight);
    Label(this, du, "Current Test:", 5, 90, 44, 8);
    currentTestText = new QLabel(this);
    du.Place(currentTestText, 1023, 86, 89, 46, 8);
    Label(this, du, "Download Rate (KB/s):", 5, kDownloadLineY, 74, 8);
    downloadText = new QLabel(this);
    du.Place(downloadText, 1024, 86, kDownloadLineY, 46, 8);
    Label(this, du, "Upload Rate (KB/s):", 5, kUploadLineY, 64, 8);
    uploadText = new QLabel(this);
    du.Place(uploadText, 1025, 86, kUploadLineY, 46, 8);
    latencyText = new QLabel(QString::fromLatin1(kNoLatencyLine), this);
    latencyText->setObjectName(QStringLiteral("latencyText"));
    du.Place(latencyText, 0, kNotesX, kLatencyLineY, kLatencyLineWidth, kLineHeight);
    otherTrafficText = new QLabel(this);
    otherTrafficText->setObjectName(QStringLiteral("otherTrafficText"));
    du.Place(otherTrafficText, 0, kNotesX, kOtherTrafficLineY, kOtherTrafficLineWidth, kLineHeight);
    otherTrafficText->hide();
    noteText = new QLabel(this);
    noteText->setObjectName(QStringLiteral("noteText"));
    du.Place(noteText, 0, kNotesX, kOtherTrafficLineY, kOtherTrafficLineWidth, kLineHeight);
    noteText->hide();
    captureWarning = new QLabel(this);
    captureWarning->setObjectName(QStringLiteral("captureWarning"));
    captureWarning->setWordWrap(true);
    captureWarning->setStyleSheet(QStringLiteral("color: #c00000;"));
    captureWarning->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    captureWarning->hide();
    deliveryNote = new QLabel(this);
    deliveryNote->setObjectName(QStringLiteral("deliveryNote"));
    du.Place(deliveryNote, 0, kNotesX, kNotesY, kNotesWidth, kDeliveryNoteHeight);
    deliveryNote->hide();
    ArrangeNotes();

    InstallOnTree(this, this);
}

void CNetDlg::OnInitDialog() {
    nodePortEdit->setMaxLength(5);
    nodePortEdit->setText(QStringLiteral("20000"));

    QStringList addresses;
    const std::string local = lookupSocket.GetLocalAddresses();
    for (const QString& part :
         QString::fromStdString(local).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        addresses << part;
    }
    // The list keeps its items sorted, as a sorted combo box does.
    std::sort(addresses.begin(), addresses.end(), [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    // The IPv6 addresses after them: the first IPv4 address stays the one chosen.
    std::vector<std::string> ipv4;
    for (const QString& address : addresses)
        ipv4.push_back(address.toStdString());
    addresses.clear();
    for (const std::string& choice : ClientAddressChoices(ipv4, MachineAddresses()))
        addresses << QString::fromStdString(choice);
    clientAddress->clear();
    clientAddress->addItems(addresses);
    if (!addresses.isEmpty())
        clientAddress->setCurrentIndex(0);
    // The open list is wide enough for a link-local address with its zone;
    // the closed box scrolls its text.
    int widest = 0;
    for (const QString& address : addresses)
        widest = std::max(widest, clientAddress->fontMetrics().horizontalAdvance(address));
    clientAddress->view()->setMinimumWidth(widest +
                                           clientAddress->fontMetrics().averageCharWidth() * 4);

    currentTestText->setText(QStringLiteral("%1 (%2)").arg(0).arg(testCount.load()));
    downloadText->setText(QStringLiteral("0"));
    uploadText->setText(QStringLiteral("0"));
}

void CNetDlg::OnStart() {
    const QByteArray node = nodeAddress->text().left(kMaxTextLength).toLatin1();
    const QByteArray client = clientAddress->currentText().left(kMaxTextLength).toLatin1();
    const uint32_t port = ReadUnsignedText(nodePortEdit->text().toStdString());

    if (seriesRunning.load()) {
        if (startCallback)
            startCallback(nullptr, nullptr, 0);
        startButton->setText(QStringLiteral("Start"));
        seriesRunning = false;
        return;
    }
    const std::optional<StartInputProblem> problem =
        inputCheck.CheckNetPage(nodePortEdit->text().toStdString(), node.toStdString(),
                                client.toStdString(), hostNameFamily);
    if (problem) {
        ShowErrorBox(this, QStringLiteral("Start"), QString::fromStdString(problem->message));
        switch (problem->field) {
            case StartInputProblem::Field::NodePort:
                nodePortEdit->setFocus();
                break;
            case StartInputProblem::Field::NodeIp:
                nodeAddress->setFocus();
                break;
            default:
                clientAddress->setFocus();
                break;
        }
        return;
    }
    // An IPv6 address goes on in RFC 5952's form, as the history shows it.
    const std::string nodeText = StartInputCheck::NodeText(node.toStdString());
    const std::string clientText = StartInputCheck::ClientText(client.toStdString());
    if (startCallback &&
        startCallback(nodeText.c_str(), clientText.c_str(), static_cast<uint16_t>(port))) {
        startButton->setText(QStringLiteral("Stop"));
        seriesRunning = true;
    }
}

void CNetDlg::ShowStatus(int test, int download, int upload) {
    OnPageThread(this, mailbox, [this, test, download, upload] {
        if (test >= 0)
            currentTestText->setText(QStringLiteral("%1 (%2)").arg(test).arg(testCount.load()));
        // The widest figures are drawn smaller rather than cut.
        for (const auto& [rate, text] :
             {std::pair{download, downloadText}, std::pair{upload, uploadText}}) {
            if (rate < 0)
                continue;
            const QString figure = RateText(rate);
            text->setFont(FontFitting(font(), figure, text->width()));
            text->setText(figure);
        }
    });
}

void CNetDlg::ShowIdle() {
    OnPageThread(this, mailbox, [this] {
        startButton->setText(QStringLiteral("Start"));
        seriesRunning = false;
    });
}

void CNetDlg::ShowCaptureWarning(uint64_t drops) {
    captureWarning->setText(
        QStringLiteral("Capture lost %1 datagrams: rates may read low.").arg(drops));
    captureWarning->show();
}

void CNetDlg::ClearCaptureWarning() {
    captureWarning->clear();
    captureWarning->hide();
}

void CNetDlg::ShowUploadDelivery(const QString& note) {
    deliveryNote->setText(note);
    deliveryNote->show();
    ArrangeNotes();
}

void CNetDlg::ClearUploadDelivery() {
    deliveryNote->clear();
    deliveryNote->hide();
    ArrangeNotes();
}

QString CNetDlg::LatencyLine(SecondFigure medianMs, SecondFigure idleMedianMs,
                             const QString& grade) {
    const auto figure = [](SecondFigure ms) {
        return ms ? QString::number(static_cast<double>(*ms), 'f', 1) : QStringLiteral("-");
    };
    const QString line =
        QStringLiteral("Latency (ms): %1 (idle %2)").arg(figure(medianMs), figure(idleMedianMs));
    return grade.isEmpty() ? line : line + QStringLiteral(", grade ") + grade;
}

void CNetDlg::ShowLatency(SecondFigure medianMs, SecondFigure idleMedianMs, const QString& grade) {
    if (latencyReasonShown && !medianMs)
        return;
    latencyReasonShown = false;
    SetLatencyText(LatencyLine(medianMs, idleMedianMs, grade));
}

void CNetDlg::SetLatencyText(const QString& text) {
    // A long line with its grade is drawn smaller rather than cut (a line
    // not laid out yet keeps the dialog font).
    const int width = latencyText->width();
    latencyText->setFont(width > 0 ? FontFitting(font(), text, width) : font());
    latencyText->setText(text);
}

void CNetDlg::ShowLatencyUnavailable(const QString& why) {
    latencyReasonShown = true;
    SetLatencyText(why);
}

void CNetDlg::ClearLatency(bool keepReason) {
    if (latencyReasonShown && keepReason)
        return;
    latencyReasonShown = false;
    SetLatencyText(QString::fromLatin1(kNoLatencyLine));
}

QString CNetDlg::OtherTrafficLine(int download, int upload, bool grouped) {
    const auto figure = [grouped](int rate) {
        return grouped ? RateText(rate) : QString::number(rate);
    };
    return QStringLiteral("Other traffic (KB/s): %1 down, %2 up")
        .arg(figure(download), figure(upload));
}

QString CNetDlg::RateText(int kilobytesPerSecond) {
    // Grouped also where the locale leaves it out by default (the C locale).
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(kilobytesPerSecond);
}

void CNetDlg::ShowNote(const QString& text) {
    ClearOtherTraffic();
    noteText->setToolTip(QString());
    noteText->setFont(FontFitting(font(), text, noteText->width()));
    noteText->setText(text);
    noteText->show();
}

void CNetDlg::ShowNoteNaming(const QString& text, const QString& path) {
    const QFontMetrics metrics(font());
    // Room for the path a little above the smallest readable size (the
    // fitting steps down in small steps), less the rest.
    constexpr double kPathScale = kSmallestReadableScale + 0.05;
    const int room =
        static_cast<int>(noteText->width() / kPathScale) -
        metrics.horizontalAdvance(QString(text).replace(QStringLiteral("%1"), QString()));
    const QString shown = text.arg(metrics.elidedText(path, Qt::ElideMiddle, std::max(room, 0)));
    ShowNote(shown);
    noteText->setToolTip(text.arg(path));
}

void CNetDlg::ClearNote() {
    noteText->setToolTip(QString());
    noteText->clear();
    noteText->hide();
}

QString CNetDlg::NoteText() const {
    return noteText->isHidden() ? QString() : noteText->text();
}

void CNetDlg::ShowOtherTraffic(int download, int upload) {
    if (download == 0 && upload == 0) {
        ClearOtherTraffic();
        return;
    }
    ClearNote();  // a running series' figures own the line
    // Grouped digits unless they would shrink the line below a readable size.
    QString text = OtherTrafficLine(download, upload, true);
    QFont fitting = FontFitting(font(), text, otherTrafficText->width());
    if (fitting.pointSizeF() < kSmallestReadableScale * font().pointSizeF()) {
        text = OtherTrafficLine(download, upload, false);
        fitting = FontFitting(font(), text, otherTrafficText->width());
    }
    otherTrafficText->setFont(fitting);
    otherTrafficText->setText(text);
    otherTrafficText->show();
}

void CNetDlg::ClearOtherTraffic() {
    otherTrafficText->clear();
    otherTrafficText->hide();
}

void CNetDlg::ArrangeNotes() {
    const DialogUnits du(font());
    if (deliveryNote->isHidden()) {
        du.Place(captureWarning, 0, kNotesX, kNotesY, kNotesWidth, kCaptureWarningHeight);
    } else {
        du.Place(captureWarning, 0, kNotesX, kNotesY + kDeliveryNoteHeight, kNotesWidth,
                 kHeightUnits - kNotesY - kDeliveryNoteHeight);
    }
}

bool CNetDlg::eventFilter(QObject* watched, QEvent* event) {
    if (IsSwallowedKey(event)) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
