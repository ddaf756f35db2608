// Public. The node's one window: hosting on a port, the client count and the
// current rates, and the owner of every endpoint and worker of the node.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CAboutDlg.h"
#include "measure/TrafficFilter.h"
#include "toolkit/Socket.h"
#include "toolkit/UiMailbox.h"

class CServer;
class CClientUDP;
class CPacket;
class TrafficMeter;
class LoadGenerator;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenuBar;
class QPushButton;

class NodeMainDialog : public QDialog {
    Q_OBJECT

  public:
    enum ControlId {
        kStatusText = 1000,
        kDownloadText = 1001,
        kUploadText = 1002,
        kNumClientsText = 1003,
        kHostButton = 1006,
        kPortEdit = 1008,
        kHostCombo = 1021,
    };
    static constexpr uint32_t kSlotCount = 10;
    static constexpr uint16_t kDefaultPort = 20000;

    explicit NodeMainDialog(QWidget* parent = nullptr);
    ~NodeMainDialog() override;

    // Reactions of the message handler; the plain callbacks of the endpoints
    // forward to these through theNodeDialog. They run on worker threads.
    void HandleDriverMessage(int slot, const char* data, int length);
    void HandleCapture(const char* data, int length);
    void HandleMeterReport(int kind, float first, float second);

    bool IsHosting() const;
    uint16_t TestSeconds() const;
    uint16_t NodePort() const { return nodePort; }
    const LoadGenerator& Generator() const { return *generator; }
    CAboutDlg& AboutBox() { return aboutBox; }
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
    // Hands a text to the window's thread without waiting for it; callable
    // from any thread. Texts land in the order they were posted.
    void PostText(QWidget* control, int id, const QString& text);
    void ShowCount();
    void ZeroRates();

    Socket lookupSocket;
    std::unique_ptr<CServer> server;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<LoadGenerator> generator;
    std::vector<TrafficFilter> trafficFilters;
    CAboutDlg aboutBox;
    QIcon icon;
    uint16_t nodePort = kDefaultPort;
    uint16_t testSeconds = 0;

    // Serialises the handler's reactions that start or stop the generator
    // or write testSeconds; `stopping` (set under it) turns away driver
    // messages while hosting ends, so none can restart the generator.
    mutable std::mutex handlerLock;
    bool stopping = false;
    // Guards the check-and-post of meter reports against the end of hosting,
    // so that no rate lands after the stop's reset to "0".
    std::mutex reportLock;
    bool showReports = false;

    QMenuBar* menuBar = nullptr;
    QLineEdit* portEdit = nullptr;
    QComboBox* hostCombo = nullptr;
    QPushButton* hostButton = nullptr;
    QLabel* statusText = nullptr;
    QLabel* downloadText = nullptr;
    QLabel* uploadText = nullptr;
    QLabel* numClientsText = nullptr;
    // Texts from worker threads reach the window through it.
    UiMailbox mailbox;
};

// The one node window of the process; set by its constructor.
extern NodeMainDialog* theNodeDialog;
