/*
 * Checks a TCP server that gives each connection a numbered slot: which slot is chosen, what
 * happens when slots or descriptors run out, sending, closing, and restarting. Raw client sockets
 * send a one-byte marker, the server's callback records it with its slot number, and the tests
 * look the marker up to learn where a connection landed. Callbacks run on server threads, so the
 * records are guarded by mutexes or atomic, and a server has to be stopped before the state its
 * callbacks use is changed.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/CServer.h"

namespace {

using loopback::WaitUntil;

struct Delivery {
    int index;
    std::string bytes;
};

std::mutex deliveriesMutex;
std::vector<Delivery> deliveries;
std::atomic<bool> tailWasZero{true};
CServer* closingServer = nullptr;  // when set, 'Q' closes the sender's slot
std::atomic<bool> callbackCompleted{false};

// Examines the full kBufferSize bytes, so a non-zero byte after the received data is noticed. The
// data must hold at least one byte, since the first one is read as a command.
void Collect(int index, const char* data, int length) {
    for (int i = length; i < ServerConnection::kBufferSize; ++i) {
        if (data[i] != 0)
            tailWasZero = false;
    }
    if (closingServer != nullptr && data[0] == 'Q') {
        closingServer->CloseClient(index);
        callbackCompleted = true;
    }
    // Recorded last, so a test that has found a marker also knows that the close above has
    // returned and callbackCompleted is set. The lock is taken only now, so it is not held during
    // CloseClient.
    std::lock_guard lock(deliveriesMutex);
    deliveries.push_back({index, std::string(data, static_cast<size_t>(length))});
}

// The slot that delivered `marker`, or -1 when it has not arrived in time.
int SlotOf(char marker, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Also used to show that something does not arrive: with a short limit, -1 is then the wanted
    // result, and the call takes the full limit.
    int slot = -1;
    WaitUntil(
        [&] {
            std::lock_guard lock(deliveriesMutex);
            for (const Delivery& d : deliveries) {
                // The search goes on after a hit, so when a marker was delivered more than once
                // the latest slot wins.
                if (d.bytes.find(marker) != std::string::npos)
                    slot = d.index;
            }
            return slot >= 0;
        },
        limit);
    return slot;
}

// True while a thread of this process sits in accept4 (the accept loop is
// the only caller in these tests).
bool SomeThreadBlocksInAccept() {
    // For a blocked thread the first field of this file is the number of its system call. For a
    // running thread it is a word, the read into a number fails, and the thread is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        if (syscall >> number && number == SYS_accept4)
            return true;
    }
    return false;
}

// Processor time of all threads together, so a server thread that spins shows up even while the
// test thread sleeps. A full spin costs about one second per second.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Uses up every descriptor the process may open, under a lowered limit, and
// gives them all back (and the limit) when it goes.
class DescriptorExhaustion {
  public:
    // Duplicates `spare`, which must be an open descriptor, until the system refuses. `exhausted`
    // tells the test whether that really worked.
    explicit DescriptorExhaustion(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        // At most 256, so that filling up takes few calls. A limit that is already lower is kept,
        // never raised.
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::dup(spare);
            if (fd < 0)
                break;
            held.push_back(fd);
        }
        // Reads errno directly after the failed dup. Only EMFILE means that the process limit was
        // reached; another error would make the test prove nothing.
        exhausted = errno == EMFILE && !held.empty();
    }
    ~DescriptorExhaustion() {
        for (int fd : held)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    // Frees exactly one descriptor for the code under test. At least one must still be held, as
    // back() on an empty vector is undefined.
    void GiveBackOne() {
        ::close(held.back());
        held.pop_back();
    }
    // A copy would close the same descriptor numbers a second time, and by then they could belong
    // to something else.
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    bool exhausted = false;

  private:
    rlimit saved{};
    std::vector<int> held;
};

class CServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(deliveriesMutex);
            deliveries.clear();
        }
        tailWasZero = true;
        closingServer = nullptr;
        callbackCompleted = false;
        port = loopback::FreePort();
    }
    void TearDown() override {
        // Stops the server first, so that no callback is still running when closingServer is
        // cleared.
        server.Stop();
        closingServer = nullptr;
    }

    // A raw client that has connected and sent its marker byte.
    std::unique_ptr<Socket> Connect(char marker) {
        auto client = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
        // EXPECT instead of ASSERT, because the fatal form returns without a value and can't be
        // used in a function that returns one. A failed connect is therefore reported, and the
        // socket is still handed back.
        EXPECT_TRUE(client->Connect("127.0.0.1", port));
        EXPECT_EQ(client->Send(&marker, 1), 1);
        return client;
    }
    static bool SeesEnd(Socket& client) {
        char buffer[64];
        int n;
        // Data that arrived before the end is thrown away. Afterwards 0 and -1 both count as the
        // end, so a reset connection is accepted like an orderly close.
        while ((n = client.Receive(buffer, sizeof(buffer))) > 0) {
        }
        return n == 0 || n == -1;
    }

    uint16_t port = 0;
    CServer server{Collect};
};

TEST_F(CServerTest, NeverStartedServerAnswersEmpty) {
    CServer idle;
    idle.Stop();
    EXPECT_FALSE(idle.IsStarted());
    EXPECT_FALSE(idle.IsListening());
    EXPECT_EQ(idle.GetPort(), 0);
    EXPECT_EQ(idle.GetMaxClients(), 0u);
    EXPECT_EQ(idle.CountClients(), 0);
    EXPECT_FALSE(idle.IsValidIndex(0));
    // Having no slots at all must behave like an index out of range: a refusal by return value,
    // with no error text left behind.
    EXPECT_EQ(idle.Send(0, "x", 1), -1);
    EXPECT_FALSE(idle.CloseClient(0));
    EXPECT_EQ(idle.GetError(), "");
}

TEST_F(CServerTest, SlotIsChosenWhenTheAcceptBegins) {
    ASSERT_TRUE(server.Start(10, port));
    EXPECT_TRUE(server.IsListening());
    EXPECT_EQ(server.GetPort(), port);
    EXPECT_EQ(server.GetMaxClients(), 10u);

    auto a = Connect('A');
    EXPECT_EQ(SlotOf('A'), 0);
    auto b = Connect('B');
    EXPECT_EQ(SlotOf('B'), 1);
    EXPECT_EQ(server.CountClients(), 2);
    EXPECT_EQ(server.GetClientAddress(1), "127.0.0.1");
    // Slots 0 and 1 are taken: the accept that now blocks is the one for slot 2.
    ASSERT_TRUE(WaitUntil(SomeThreadBlocksInAccept));

    // Frees slot 0 only after the accept for slot 2 is known to be waiting. Closing earlier would
    // leave it open which slot that accept had picked.
    a->Close();
    ASSERT_TRUE(WaitUntil([&] { return server.CountClients() == 1; }));
    EXPECT_FALSE(server.IsConnected(0));
    EXPECT_EQ(server.GetClientAddress(0), "");

    auto c = Connect('C');
    // Slot 0 is free by now, but the waiting accept had already settled on 2. The next accept
    // searches again and finds 0, which is why D lands there.
    EXPECT_EQ(SlotOf('C'), 2);
    auto d = Connect('D');
    EXPECT_EQ(SlotOf('D'), 0);
    EXPECT_EQ(server.CountClients(), 3);
    EXPECT_TRUE(tailWasZero);
}

TEST_F(CServerTest, EleventhConnectionWaitsIdleUntilASlotFrees) {
    ASSERT_TRUE(server.Start(10, port));
    std::vector<std::unique_ptr<Socket>> clients;
    for (char marker = '0'; marker <= '9'; ++marker) {
        clients.push_back(Connect(marker));
        // Waiting for each marker before the next connect ties the order to the slots: '0' goes to
        // slot 0 and '9' to slot 9.
        ASSERT_EQ(SlotOf(marker), marker - '0');
    }
    EXPECT_EQ(server.CountClients(), 10);

    auto waiting = Connect('K');  // completes in the listening queue
    const double cpuBefore = ProcessCpuSeconds();
    // The connect and the send both succeeded, because the kernel completes connections in the
    // listening queue. Without a free slot, though, the server must not deliver the byte.
    EXPECT_EQ(SlotOf('K', std::chrono::milliseconds(500)), -1);
    // A full server must sleep, not spin over its slots.
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.2);

    // Slot 3 is the only free one, so the waiting connection has to get it, and the count returns
    // to ten.
    EXPECT_TRUE(server.CloseClient(3));
    EXPECT_TRUE(SeesEnd(*clients[3]));
    EXPECT_EQ(SlotOf('K'), 3);
    EXPECT_EQ(server.CountClients(), 10);
}

TEST_F(CServerTest, AcceptBacksOffWhileOutOfDescriptors) {
    // Created before the descriptors run out: connecting needs no new one.
    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    {
        // The client's own handle serves as the descriptor to duplicate. Duplicates are closed at
        // the end of this scope, and the client itself stays open.
        DescriptorExhaustion exhaustion(client.handle);
        ASSERT_TRUE(exhaustion.exhausted);
        // accept4 reserves its descriptor before it blocks, so the server
        // starts only now, with exactly one descriptor left for its
        // listening socket: every accept fails with EMFILE from the start.
        exhaustion.GiveBackOne();
        ASSERT_TRUE(server.Start(2, port));
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        const char marker = 'M';
        ASSERT_EQ(client.Send(&marker, 1), 1);

        const double cpuBefore = ProcessCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Over one second of failing accepts, less than a fifth of a second of processor time may
        // be used, which a loop retrying at once would exceed.
        EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.2);
        EXPECT_EQ(server.CountClients(), 0);
    }
    // With descriptors back, the waiting connection gets its slot.
    EXPECT_EQ(SlotOf('M'), 0);
    EXPECT_EQ(server.CountClients(), 1);
}

TEST_F(CServerTest, SendToOneSlotAndToAll) {
    ASSERT_TRUE(server.Start(4, port));
    auto a = Connect('A');
    auto b = Connect('B');
    ASSERT_EQ(SlotOf('A'), 0);
    ASSERT_EQ(SlotOf('B'), 1);

    EXPECT_EQ(server.SendText(1, "one"), 3);
    // Three kinds of bad index follow: 2 exists but is empty, 4 is one past the last of four
    // slots, and -1 is negative.
    EXPECT_EQ(server.Send(2, "x", 1), -1);
    EXPECT_FALSE(server.CloseClient(2));
    EXPECT_EQ(server.GetClientAddress(2), "");
    EXPECT_EQ(server.Send(4, "x", 1), -1);
    EXPECT_EQ(server.Send(-1, "x", 1), -1);
    server.SendAllText("all");
    char buffer[16] = {};
    std::string atA;
    while (atA.size() < 3 && a->Receive(buffer, sizeof(buffer)) > 0)
        atA += buffer;
    std::string atB;
    // The second client was sent "one" and then "all", so it needs six bytes where the first needs
    // three. They may arrive together or apart.
    while (atB.size() < 6 && b->Receive(buffer, sizeof(buffer)) > 0)
        atB += buffer;
    EXPECT_EQ(atA, "all");
    EXPECT_EQ(atB, "oneall");
}

TEST_F(CServerTest, CloseClientFromItsOwnCallback) {
    // Set before the server starts, so its threads find the pointer in place. The callback then
    // closes the very connection whose data it is handling.
    closingServer = &server;
    ASSERT_TRUE(server.Start(10, port));
    auto q = Connect('Q');
    EXPECT_EQ(SlotOf('Q'), 0);
    // Holds as soon as the marker has been found, because the callback records the delivery after
    // the close. A close that waited for its own thread would never get this far.
    EXPECT_TRUE(callbackCompleted);
    EXPECT_TRUE(SeesEnd(*q));
    ASSERT_TRUE(WaitUntil([&] { return server.CountClients() == 0; }));
    // Slot 1 when the next accept began before the close, else slot 0.
    auto next = Connect('N');
    const int slot = SlotOf('N');
    EXPECT_TRUE(slot == 0 || slot == 1) << slot;
}

TEST_F(CServerTest, StopWhileConnectedEndsTheConnectionsAndAllowsRestart) {
    ASSERT_TRUE(server.Start(10, port));
    auto a = Connect('A');
    auto b = Connect('B');
    // A was connected first, so B in slot 1 means that both connections have been accepted before
    // the stop.
    ASSERT_EQ(SlotOf('B'), 1);
    server.Stop();
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.CountClients(), 0);
    EXPECT_TRUE(SeesEnd(*a));
    EXPECT_TRUE(SeesEnd(*b));

    ASSERT_TRUE(server.Start(10, port));
    auto c = Connect('C');
    // A restart begins with empty slots: the new client gets slot 0, which belonged to A before
    // the stop.
    EXPECT_EQ(SlotOf('C'), 0);
}

TEST_F(CServerTest, TakenPortFailsAndKeepsTheTextUntilStop) {
    Socket other(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(other.Listen(port));
    EXPECT_FALSE(server.Start(10, port));
    EXPECT_EQ(server.GetError(), "WSAEADDRINUSE\nAddress already in use");
    // A failed start still counts as started, though it neither listens nor holds a thread. Only
    // Stop returns the server to its initial state and clears the text.
    EXPECT_TRUE(server.IsStarted());
    EXPECT_FALSE(server.IsListening());
    EXPECT_FALSE(server.HoldsThread());
    server.Stop();
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.GetError(), "");
}

TEST_F(CServerTest, StartOverRunningServerRestartsIt) {
    ASSERT_TRUE(server.Start(2, port));
    auto a = Connect('A');
    ASSERT_EQ(SlotOf('A'), 0);
    // No Stop in between: Start itself has to end the old connection and release the port before
    // it can listen on the same one again.
    ASSERT_TRUE(server.Start(3, port));
    EXPECT_TRUE(SeesEnd(*a));
    EXPECT_EQ(server.GetMaxClients(), 3u);
    auto b = Connect('B');
    EXPECT_EQ(SlotOf('B'), 0);
}

}  // namespace

namespace {

// Events of one server, in the order its threads made them: "+0" slot 0
// took a connection, "d0" slot 0 received, "-0" its connection ended.
std::mutex eventsMutex;
std::vector<std::string> events;

// Called from several server threads. The lock makes the list one common order, in which the
// events of a single slot can be compared.
void LogEvent(const std::string& event) {
    std::lock_guard lock(eventsMutex);
    events.push_back(event);
}
void LogData(int index, const char*, int) {
    LogEvent("d" + std::to_string(index));
}
void LogConnection(int index, bool connected) {
    LogEvent((connected ? "+" : "-") + std::to_string(index));
}
std::vector<std::string> EventsOf(int index) {
    std::lock_guard lock(eventsMutex);
    std::vector<std::string> mine;
    for (const std::string& event : events) {
        // Compares everything after the sign, not only one digit, so slot 1 does not pick up
        // "+10".
        if (event.substr(1) == std::to_string(index))
            mine.push_back(event);
    }
    return mine;
}

class CServerConnectionTest : public CServerTest {
  protected:
    void SetUp() override {
        CServerTest::SetUp();
        std::lock_guard lock(eventsMutex);
        events.clear();
    }
    void TearDown() override {
        // The derived server is stopped before the base class cleans up, so no callback of it is
        // running when the fixture is taken apart.
        logged.Stop();
        CServerTest::TearDown();
    }

    // A second server that uses the fixture's port. The inherited one is never started in these
    // tests, so the two don't compete for it.
    CServer logged{LogData};
};

TEST_F(CServerConnectionTest, ReportsEveryConnectionThatOpensAndEnds) {
    // Registered before the start, so that even the first connection is reported.
    logged.SetConnectionCallback(LogConnection);
    ASSERT_TRUE(logged.Start(10, port));
    auto a = Connect('A');
    auto b = Connect('B');
    auto c = Connect('C');
    // Two events per slot are the opening and the one marker byte. Waiting for both keeps the
    // closes below from overtaking the data.
    ASSERT_TRUE(WaitUntil([] {
        return EventsOf(0).size() == 2 && EventsOf(1).size() == 2 && EventsOf(2).size() == 2;
    }));
    EXPECT_EQ(EventsOf(0), (std::vector<std::string>{"+0", "d0"}));

    a->Close();  // the peer ends it
    ASSERT_TRUE(WaitUntil([] { return EventsOf(0).size() == 3; }));
    EXPECT_EQ(EventsOf(0), (std::vector<std::string>{"+0", "d0", "-0"}));
    EXPECT_TRUE(logged.CloseClient(1));  // the owner ends it
    ASSERT_TRUE(WaitUntil([] { return EventsOf(1).size() == 3; }));
    EXPECT_EQ(EventsOf(1), (std::vector<std::string>{"+1", "d1", "-1"}));
    logged.Stop();  // the server ends it
    // Checked without waiting: the end of a connection must have been reported by the time Stop
    // returns.
    EXPECT_EQ(EventsOf(2), (std::vector<std::string>{"+2", "d2", "-2"}));
    EXPECT_EQ(logged.PendingSendBytes(2), -1);
}

TEST_F(CServerConnectionTest, PendingSendBytesCountsWhatThePeerHasNotTakenIn) {
    ASSERT_TRUE(logged.Start(10, port));
    auto peer = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    // Set before connecting, so that the connection starts out with a small receive window and
    // data backs up on the server's side early.
    ASSERT_EQ(::setsockopt(peer->handle, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(peer->Connect("127.0.0.1", port));
    // This client sends no marker, so the slot's state is the only sign that it was accepted.
    ASSERT_TRUE(WaitUntil([&] { return logged.IsConnected(0); }));
    EXPECT_EQ(logged.PendingSendBytes(0), 0);
    EXPECT_EQ(logged.PendingSendBytes(1), -1) << "an empty slot";
    EXPECT_EQ(logged.PendingSendBytes(10), -1) << "no such slot";

    // The peer reads nothing: what does not fit its buffer stays queued.
    const std::vector<char> block(64 * 1024, 'x');
    int sent = 0;
    // At most 64 blocks of 64 KiB, 4 MiB in all. A short or failed send ends the loop sooner,
    // because the queue is then full.
    for (int i = 0; i < 64; ++i) {
        const int n = logged.Send(0, block.data(), static_cast<int>(block.size()));
        if (n <= 0)
            break;
        // A partial send counts with the bytes it did place, so the read loop below knows exactly
        // how much is to come and never waits for more.
        sent += n;
        if (n < static_cast<int>(block.size()))
            break;
    }
    ASSERT_GT(sent, 0);
    EXPECT_GT(logged.PendingSendBytes(0), 0);

    char buffer[65536];
    int read = 0;
    while (read < sent) {
        const int n = peer->Receive(buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        read += n;
    }
    // Reading the last byte doesn't bring the count to 0 at once, as the peer's acknowledgement
    // has to travel back first.
    EXPECT_TRUE(WaitUntil([&] { return logged.PendingSendBytes(0) == 0; }));
}

}  // namespace
