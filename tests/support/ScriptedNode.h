// A node that plays the test protocol and nothing more, inside a test
// namespace: it echoes each test, sends test load in the tests where the node
// sends (as fast as the path takes it, for the test length plus one second),
// and closes the connection on a stop. It never sends delivery reports, as a
// node built before them, so tests can check how a driver fares without
// them. One driver at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedNode {
  public:
    ScriptedNode(const std::string& ns, const std::string& address, uint16_t port);
    ~ScriptedNode();
    ScriptedNode(const ScriptedNode&) = delete;
    ScriptedNode& operator=(const ScriptedNode&) = delete;

    bool Ok() const { return ok; }
    // First bytes of the messages it acted on, in order (108 for a length).
    std::vector<int> Messages() const;
    uint16_t TestSeconds() const { return testSeconds; }

  private:
    void Serve();
    void Converse(int connection);
    // Returns false when the connection is to be closed.
    bool Act(int connection, const char* block, int length, const std::string& peer);
    void StartLoad(int test, int connection, const std::string& peer);
    void StopLoad();
    void SendLoad(bool stream, int connection, const std::string& peer);

    const uint16_t port;
    bool ok = false;
    int listener = -1;
    int datagrams = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> loadStopping{false};
    std::atomic<uint16_t> testSeconds{0};
    mutable std::mutex lock;
    std::vector<int> messages;
    std::thread server;
    std::thread load;  // the server thread's alone
};

}  // namespace testsupport
