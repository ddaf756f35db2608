#include "NodeMainDialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStringList>
#include <algorithm>

#include "NodeIcon.h"
#include "NodeService.h"
#include "OtherTrafficText.h"
#include "toolkit/DialogUnits.h"
#include "toolkit/ErrorBox.h"
#include "toolkit/TextNumbers.h"

NodeMainDialog* theNodeDialog = nullptr;

namespace {

constexpr int kManualCommand = 32771;
constexpr int kAboutCommand = 32772;
constexpr int kHostTextLimit = 79;
constexpr int kPortTextLimit = 5;

// "Host on IP" lists the addresses sorted, the way the list box sorts them.
bool ListsBefore(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

}  // namespace

NodeMainDialog::NodeMainDialog(QWidget* parent)
    : QDialog(parent), aboutBox(MakeNodeIcon(), this), icon(MakeNodeIcon()) {
    theNodeDialog = this;
    service = std::make_unique<NodeService>(static_cast<NodeServiceObserver&>(*this));
    BuildControls();
    InitialiseControls();
}

NodeMainDialog::~NodeMainDialog() {
    // Closing the window while hosting sends no StopMessage. The service goes
    // first: its workers post to the mailbox, which goes with the window.
    service.reset();
    if (theNodeDialog == this)
        theNodeDialog = nullptr;
}

void NodeMainDialog::BuildControls() {
    setWindowTitle(QStringLiteral("Morquin"));
    setWindowIcon(icon);
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogUnits::DialogFont());
    const DialogUnits units(font());

    menuBar = new QMenuBar(this);
    QMenu* help = menuBar->addMenu(QStringLiteral("Help"));
    QAction* manual = help->addAction(QStringLiteral("Manual"));
    manual->setObjectName(QString::number(kManualCommand));
    connect(manual, &QAction::triggered, this, &NodeMainDialog::OnManual);
    help->addSeparator();
    QAction* about = help->addAction(QStringLiteral("Help"));
    about->setObjectName(QString::number(kAboutCommand));
    connect(about, &QAction::triggered, this, &NodeMainDialog::OnAbout);
    const int menuHeight = menuBar->sizeHint().height();

    // The dialog's size in units is its client area; the menu bar sits above.
    auto* client = new QWidget(this);
    client->setGeometry(0, menuHeight, units.X(154), units.Y(151));
    menuBar->setGeometry(0, 0, units.X(154), menuHeight);
    setFixedSize(units.X(154), menuHeight + units.Y(151));

    units.Place(new QGroupBox(QStringLiteral("Node"), client), 0, 7, 7, 140, 57);
    units.Place(new QLabel(QStringLiteral("Port:"), client), 0, 13, 17, 17, 8);
    units.Place(new QLabel(QStringLiteral("Host on IP:"), client), 0, 13, 33, 37, 8);

    portEdit = new QLineEdit(client);
    units.Place(portEdit, kPortEdit, 51, 15, 30, 14);

    hostCombo = new QComboBox(client);
    hostCombo->setEditable(true);
    hostCombo->setInsertPolicy(QComboBox::NoInsert);
    // 58 units is the height with the list dropped; closed, it is one line.
    units.Place(hostCombo, kHostCombo, 51, 31, 88, 58);
    hostCombo->resize(hostCombo->width(),
                      std::min(hostCombo->height(), hostCombo->sizeHint().height()));

    hostButton = new QPushButton(QStringLiteral("Host"), client);
    // Not a default button: Enter is the dialog's OK, as in the Port edit.
    hostButton->setAutoDefault(false);
    units.Place(hostButton, kHostButton, 101, 49, 38, 11);
    connect(hostButton, &QPushButton::clicked, this, &NodeMainDialog::OnHost);
    // Left of the Host button, in the group's last row.
    allowedText = new QLabel(client);
    units.Place(allowedText, kAllowedText, 13, 51, 85, 8);
    allowedText->hide();

    units.Place(new QGroupBox(QStringLiteral("Connection Details"), client), 0, 7, 68, 140, 69);
    units.Place(new QLabel(QStringLiteral("Status:"), client), 0, 14, 81, 24, 8);
    units.Place(new QLabel(QStringLiteral("Num Clients:"), client), 0, 14, 95, 41, 8);
    units.Place(new QLabel(QStringLiteral("Download (KB/s):"), client), 0, 14, 109, 56, 8);
    units.Place(new QLabel(QStringLiteral("Upload (KB/s):"), client), 0, 14, 123, 47, 8);

    // The status texts are longer than the value column leaves room for: the
    // control reaches back to its label and on to the group's frame, and a
    // text starts at the value column whenever it fits from there.
    statusText = new QLabel(client);
    units.Place(statusText, kStatusText, 40, 81, 105, 8);
    statusColumn = units.X(85) - units.X(40);
    numClientsText = new QLabel(client);
    units.Place(numClientsText, kNumClientsText, 85, 95, 47, 8);
    downloadText = new QLabel(client);
    units.Place(downloadText, kDownloadText, 85, 109, 47, 8);
    uploadText = new QLabel(client);
    units.Place(uploadText, kUploadText, 85, 123, 47, 8);
    // Below the group, in the margin that is otherwise empty, as wide as
    // the window: a gigabit each way (six digits) fits.
    otherTrafficText = new QLabel(client);
    units.Place(otherTrafficText, kOtherTrafficText, 2, 140, 150, 8);
    otherTrafficText->hide();

    // Tab order follows the order of creation: Port, Host on IP, Host.
    portEdit->setFocus();
}

void NodeMainDialog::InitialiseControls() {
    QStringList addresses = QString::fromStdString(lookupSocket.GetLocalAddresses())
                                .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::sort(addresses.begin(), addresses.end(), ListsBefore);
    // The IPv6 addresses after every IPv4 one, so that the address chosen
    // first stays what it was on a host with IPv4.
    QStringList ipv6 = QString::fromStdString(lookupSocket.GetLocalIpv6Addresses())
                           .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    std::sort(ipv6.begin(), ipv6.end(), ListsBefore);
    addresses += ipv6;
    hostCombo->addItems(addresses);
    hostCombo->setCurrentIndex(addresses.isEmpty() ? -1 : 0);

    portEdit->setMaxLength(kPortTextLimit);
    portEdit->setText(QString::number(kDefaultPort));

    SetStatus(QStringLiteral("Off"));
    numClientsText->setText(QStringLiteral("%1 / %2").arg(0).arg(1));
    downloadText->setText(QStringLiteral("0"));
    uploadText->setText(QStringLiteral("0"));
}

void NodeMainDialog::AllowDrivers(const std::vector<Ipv4Network>& networks) {
    AllowDrivers(IpNetworksOf(networks));
}

void NodeMainDialog::AllowDrivers(std::vector<IpNetwork> networks) {
    // A long list is cut to the line's width; the whole of it is the tip.
    const QString list = QString::fromStdString(NetworksText(networks));
    const QString line = QStringLiteral("Allowed: ") + list;
    allowedText->setText(allowedText->fontMetrics().elidedText(
        line, Qt::ElideRight, allowedText->contentsRect().width()));
    allowedText->setToolTip(line);
    allowedText->setVisible(!networks.empty());
    service->AllowDrivers(std::move(networks));
}

bool NodeMainDialog::IsHosting() const {
    return service->IsHosting();
}

uint16_t NodeMainDialog::TestSeconds() const {
    return service->TestSeconds();
}

const LoadGenerator& NodeMainDialog::Generator() const {
    return service->Generator();
}

void NodeMainDialog::PostText(QWidget* control, int id, const QString& text) {
    // Queued even on the window's own thread, so that texts land in the
    // order in which they were posted, whichever thread posted them.
    mailbox.Post([this, control, id, text] {
        if (control == statusText)
            SetStatus(text);
        else if (control == otherTrafficText)
            ShowOtherTraffic(text);
        else if (auto* label = qobject_cast<QLabel*>(control))
            label->setText(text);
        else if (auto* button = qobject_cast<QPushButton*>(control))
            button->setText(text);
        emit TextShown(id, text);
    });
}

void NodeMainDialog::SetStatus(const QString& text) {
    const int room =
        statusText->contentsRect().width() - statusText->fontMetrics().horizontalAdvance(text);
    statusText->setIndent(std::clamp(room, 0, statusColumn));
    statusText->setText(text);
}

void NodeMainDialog::ShowOtherTraffic(const QString& line) {
    otherTrafficText->setText(line);
    otherTrafficText->setVisible(!line.isEmpty());
}

void NodeMainDialog::ShowCount(int clients) {
    PostText(numClientsText, kNumClientsText, QStringLiteral("%1 / %2").arg(clients).arg(1));
}

void NodeMainDialog::ZeroRates() {
    PostText(downloadText, kDownloadText, QStringLiteral("0"));
    PostText(uploadText, kUploadText, QStringLiteral("0"));
    PostText(otherTrafficText, kOtherTrafficText, QString());
}

void NodeMainDialog::OnHost() {
    if (service->IsStopping())
        return;  // the last Stop is still ending; its texts are on their way
    if (service->IsHosting()) {
        PostText(statusText, kStatusText, QStringLiteral("Shutting down server..."));
        ShowCount(0);
        ZeroRates();
        StopHosting();
        return;
    }

    std::string host = hostCombo->currentText().left(kHostTextLimit).toStdString();
    // An IPv6 address may be typed in brackets or with upper-case digits;
    // the endpoints and capture take its plain text. IPv4 goes as typed.
    if (const auto address = IpAddress::Parse(host); address && !address->IsV4())
        host = address->Text();
    nodePort = static_cast<uint16_t>(ReadUnsignedText(portEdit->text().toStdString()));
    service->Host(host, nodePort);
}

void NodeMainDialog::StopHosting() {
    // The service ends its generator now and the rest on its own worker;
    // HostingStopped brings the texts back to "Host" and "Off".
    service->Stop();
}

void NodeMainDialog::HostingStarted(const std::string&, uint16_t, const std::string&) {
    PostText(hostButton, kHostButton, QStringLiteral("Stop"));
    PostText(statusText, kStatusText, QStringLiteral("Server started & listening"));
    ShowCount(0);
}

void NodeMainDialog::HostingFailed(const std::string& title, const std::string& text) {
    ShowErrorBox(this, QString::fromStdString(title), QString::fromStdString(text));
}

void NodeMainDialog::ClientCountChanged(int clients) {
    ShowCount(clients);
}

void NodeMainDialog::RatesReset() {
    ZeroRates();
}

void NodeMainDialog::OtherTrafficMeasured(int downloadKB, int uploadKB) {
    PostText(otherTrafficText, kOtherTrafficText,
             QString::fromStdString(OtherTrafficLine(downloadKB, uploadKB)));
}

void NodeMainDialog::RatesMeasured(int downloadKB, int uploadKB, int) {
    if (downloadKB >= 0)
        PostText(downloadText, kDownloadText, QString::number(downloadKB));
    if (uploadKB >= 0)
        PostText(uploadText, kUploadText, QString::number(uploadKB));
}

void NodeMainDialog::DriverConnected(int, const std::string&) {
    // The count is shown when a driver's first message arrives.
}

void NodeMainDialog::DriverLeft(int, const std::string&) {
    // The count is shown when a driver says goodbye or hosting stops.
}

void NodeMainDialog::HostingStopped() {
    PostText(hostButton, kHostButton, QStringLiteral("Host"));
    PostText(statusText, kStatusText, QStringLiteral("Off"));
    ShowCount(0);
    ZeroRates();
}

void NodeMainDialog::OnManual() {
    manualViewer.Show(this);
}

void NodeMainDialog::OnAbout() {
    aboutBox.exec();
}

void NodeMainDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        // As in a dialog without a default button: Enter presses the focused
        // push button, and anywhere else it is OK, which closes the window.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            return;
        }
        accept();
        return;
    }
    QDialog::keyPressEvent(event);  // Esc: Cancel, which closes it too
}
