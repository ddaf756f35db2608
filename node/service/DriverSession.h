// Internal to the service. One connected driver: its slot and address, its
// delivery reports, and its reactions to its own messages with the echo each
// test message is owed. Its messages come on its slot's worker alone, one
// after the other, so a reaction waits (for the driver to take in the load
// written before the echo, for a pause, for a send) holding no lock: a driver
// slow to read, or one that never reads, delays nobody but itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/ControlMessageReader.h"
#include "toolkit/IpAddress.h"

class CServer;
class DriverReports;
class NodeServiceObserver;
class ReportSender;
class SharedGenerator;

class DriverSession {
  public:
    // What a session acts on; all of it outlives every session.
    struct Links {
        CServer& server;
        SharedGenerator& generator;
        DriverReports& reports;
        ReportSender& reportSender;
        NodeServiceObserver& observer;
        // The node's test length: the last LengthMessage of any driver's.
        std::atomic<uint16_t>& testSeconds;
        // Set while hosting ends: no reaction begins any more.
        const std::atomic<bool>& hostingEnds;
        // The node's port, where its datagram load and reports go.
        uint16_t port;
    };

    // A driver may read a message only from a receive that returns it alone:
    // an echo and the StopMessage wait this long at most for the load written
    // before them to be taken in. A driver that has not taken it in by then
    // gets the message all the same.
    static constexpr auto kTakenInLimit = std::chrono::seconds(3);
    // While hosting ends, a driver that takes in none of what is queued for
    // it this long is not reading: it gets no StopMessage, which could only
    // go out behind that load, and its connection is closed.
    static constexpr auto kStalledLimit = std::chrono::milliseconds(400);

    DriverSession(const Links& links, int slot, std::string address);
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    int Slot() const { return slot; }
    const std::string& Address() const { return address; }
    // The address as its datagrams carry it (DriverReports::SourceOf); none
    // when it is no address (a peer gone before it was named).
    const std::optional<IpAddress>& Source() const { return source; }
    static std::optional<IpAddress> SourceOf(const std::string& address);

    // The slot's worker: one received block (test load of the upload tests
    // arrives here too, alone or around messages).
    void OnReceived(const char* data, int length);
    // The connection ended: the driver's run and reports end with it.
    void OnConnectionEnded();

    // Hosting ends. Any thread, without waiting: the reaction under way gives
    // up its waits and sends no more echo, and no reaction begins any more.
    void RequestStop();
    // The stopper's thread: once the reaction under way is over, sends the
    // StopMessage behind whatever load was written before it (none to a
    // driver that is not reading: kStalledLimit).
    void SendStopMessage();

    // True while one of the driver's blocks is being reacted to.
    bool IsReacting() const;

  private:
    bool BeginReaction();
    void EndReaction();
    // One message; false once the driver's StopMessage closed the slot.
    bool React(const ControlMessage& message);
    void StartRun(uint8_t mode, const std::string& loadAddress, uint16_t loadPort);
    // Answers a test message with its echo, behind any load still queued for
    // this driver (`loadWentToSlot`: the generator was sending to it when
    // the message came).
    void SendEchoAlone(char echo, bool loadWentToSlot);
    // The echo's wait: until the driver has acknowledged everything written
    // to it, or `deadline` passes, or hosting ends; true when there was
    // anything to wait for.
    bool WaitUntilTakenIn(std::chrono::steady_clock::time_point deadline);
    enum class Drain { NothingQueued, Waited, Stalled };
    // The StopMessage's wait: until the driver has acknowledged everything
    // written to it or `deadline` passes (Waited, as the echo's wait), or
    // it takes in nothing for kStalledLimit (Stalled).
    Drain DrainForStop(std::chrono::steady_clock::time_point deadline);
    // A pause that ends early when hosting ends.
    void Pause(std::chrono::milliseconds length);
    bool StopRequested() const;
    // The test message begins the driver's reports anew (a UDP upload test)
    // or ends them (any other).
    void BeginReports(int test);
    void EndReports();
    void ReportCount();

    const Links links;
    const int slot;
    const std::string address;
    const std::optional<IpAddress> source;
    const ControlMessageReader driverMessages{ControlMessageReader::Sender::Driver};

    // Guards the two flags only; waited on, never held across a wait.
    mutable std::mutex stateLock;
    std::condition_variable changed;
    bool reacting = false;
    bool stopRequested = false;
};
