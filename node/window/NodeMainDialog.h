// Public. The node's one window: hosting on a port, the client count and the
// current rates. The hosting itself is its NodeService's.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CAboutDlg.h"
#include "NodeServiceObserver.h"
#include "toolkit/IpNetwork.h"
#include "toolkit/Ipv4Network.h"
#include "toolkit/ManualViewer.h"
#include "toolkit/Socket.h"
#include "toolkit/UiMailbox.h"

class NodeService;
class LoadGenerator;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;

class NodeMainDialog : public QDialog, private NodeServiceObserver {
    Q_OBJECT

  public:
    enum ControlId {
        kStatusText = 1000,
        kDownloadText = 1001,
        kUploadText = 1002,
        kNumClientsText = 1003,
        kOtherTrafficText = 1004,
        kAllowedText = 1005,
        kHostButton = 1006,
        kPortEdit = 1008,
        kHostCombo = 1021,
    };
    static constexpr uint32_t kSlotCount = 10;
    static constexpr uint16_t kDefaultPort = 20000;

    explicit NodeMainDialog(QWidget* parent = nullptr);
    ~NodeMainDialog() override;

    // Before hosting: drivers are served only from these networks (none:
    // from anywhere), and the window says so under the Port and Host on IP.
    void AllowDrivers(std::vector<IpNetwork> networks);
    void AllowDrivers(const std::vector<Ipv4Network>& networks);

    bool IsHosting() const;
    uint16_t TestSeconds() const;
    uint16_t NodePort() const { return nodePort; }
    const LoadGenerator& Generator() const;
    NodeService& Service() { return *service; }
    CAboutDlg& AboutBox() { return aboutBox; }
    ManualViewer& Manual() { return manualViewer; }
    QMenuBar* MenuBar() const { return menuBar; }

  public slots:
    void OnHost();
    void OnManual();
    void OnAbout();

  signals:
    // A window text has been set (on the window's thread); lets observers
    // see every update, also two equal ones in a row.
    void TextShown(int id, const QString& text);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void BuildControls();
    void InitialiseControls();
    void StopHosting();

    // NodeServiceObserver: texts and boxes for the service's events.
    void HostingStarted(const std::string& address, uint16_t port,
                        const std::string& captureInterface) override;
    void HostingFailed(const std::string& title, const std::string& text) override;
    void ClientCountChanged(int clients) override;
    void RatesReset() override;
    void OtherTrafficMeasured(int downloadKB, int uploadKB) override;
    void RatesMeasured(int downloadKB, int uploadKB, int connected) override;
    void DriverConnected(int slot, const std::string& address) override;
    void DriverLeft(int slot, const std::string& address) override;
    void HostingStopped() override;

    // Hands a text to the window's thread without waiting for it; callable
    // from any thread. Texts land in the order they were posted.
    void PostText(QWidget* control, int id, const QString& text);
    // On the window's thread.
    void SetStatus(const QString& text);
    // Empty: hides the line.
    void ShowOtherTraffic(const QString& line);
    void ShowCount(int clients);
    void ZeroRates();

    Socket lookupSocket;
    std::unique_ptr<NodeService> service;
    CAboutDlg aboutBox;
    ManualViewer manualViewer{ManualLocator::ForRunningProgram(QStringLiteral("morquin"))};
    QIcon icon;
    uint16_t nodePort = kDefaultPort;
    int statusColumn = 0;  // pixels from the Status control's edge to the value column

    QMenuBar* menuBar = nullptr;
    QLineEdit* portEdit = nullptr;
    QComboBox* hostCombo = nullptr;
    QPushButton* hostButton = nullptr;
    QLabel* statusText = nullptr;
    QLabel* downloadText = nullptr;
    QLabel* uploadText = nullptr;
    QLabel* numClientsText = nullptr;
    // Shown only while other traffic shares the interface.
    QLabel* otherTrafficText = nullptr;
    // Shown only while an allow-list is in force.
    QLabel* allowedText = nullptr;
    // Texts from worker threads reach the window through it.
    UiMailbox mailbox;
};

// The one node window of the process; set by its constructor.
extern NodeMainDialog* theNodeDialog;
