#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "LoopbackHelpers.h"
#include "toolkit/Socket.h"

namespace {

using loopback::BoundAddress;
using loopback::FreePort;

int StreamHandle() {
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
int DatagramHandle() {
    return ::socket(AF_INET, SOCK_DGRAM, 0);
}

struct ListenRow {
    const char* name;
    bool portOnly;  // the Listen(port) overload
    const char* address;
    const char* bound;
};

class ListenAddressTest : public ::testing::TestWithParam<ListenRow> {};

TEST_P(ListenAddressTest, BindsEveryAddressOrTheOneGiven) {
    const ListenRow& row = GetParam();
    Socket listener(StreamHandle());
    const uint16_t port = FreePort();
    ASSERT_TRUE(row.portOnly ? listener.Listen(port) : listener.Listen(row.address, port));
    EXPECT_TRUE(listener.open);
    EXPECT_EQ(listener.port, port);
    uint16_t boundPort = 0;
    EXPECT_EQ(BoundAddress(listener.handle, &boundPort), row.bound);
    EXPECT_EQ(boundPort, port);
}

INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddressTest,
                         ::testing::Values(ListenRow{"PortOnly", true, "", "0.0.0.0"},
                                           ListenRow{"EmptyText", false, "", "0.0.0.0"},
                                           ListenRow{"Loopback", false, "127.0.0.1", "127.0.0.1"},
                                           ListenRow{"SecondLoopback", false, "127.0.0.2",
                                                     "127.0.0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTest, ListenOnDatagramSocketBindsAndKeepsTheListenRefusal) {
    Socket endpoint(DatagramHandle());
    ASSERT_TRUE(endpoint.Listen("127.0.0.1", FreePort(SOCK_DGRAM)));
    EXPECT_TRUE(endpoint.open);
    EXPECT_EQ(endpoint.errorText, "WSAEOPNOTSUPP\nOperation not supported");
}

struct TakenRow {
    const char* name;
    int type;
};

class TakenPortTest : public ::testing::TestWithParam<TakenRow> {};

TEST_P(TakenPortTest, SecondListenFailsWithAddressInUse) {
    const int type = GetParam().type;
    const uint16_t port = FreePort(type);
    Socket first(::socket(AF_INET, type, 0));
    ASSERT_TRUE(first.Listen("127.0.0.1", port));
    Socket second(::socket(AF_INET, type, 0));
    EXPECT_FALSE(second.Listen("127.0.0.1", port));
    EXPECT_FALSE(second.open);
    EXPECT_EQ(second.errorText, "WSAEADDRINUSE\nAddress already in use");
}

INSTANTIATE_TEST_SUITE_P(Types, TakenPortTest,
                         ::testing::Values(TakenRow{"Stream", SOCK_STREAM},
                                           TakenRow{"Datagram", SOCK_DGRAM}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketTest, ListenOnForeignAddressFailsAsNotAvailable) {
    Socket listener(StreamHandle());
    // TEST-NET-1 is never assigned to this host; nothing is sent.
    EXPECT_FALSE(listener.Listen("192.0.2.1", FreePort()));
    EXPECT_EQ(listener.errorText, "WSAEADDRNOTAVAIL\nCannot assign requested address");
}

TEST(SocketTest, ConnectToClosedPortIsRefused) {
    Socket client(StreamHandle());
    EXPECT_FALSE(client.Connect("127.0.0.1", FreePort()));
    EXPECT_FALSE(client.open);
    EXPECT_EQ(client.errorText, "WSAECONNREFUSED\nConnection refused");
}

TEST(SocketTest, OperationsOnInvalidOrForeignHandleFailAsNotASocket) {
    Socket invalid(Socket::kNoHandle);
    EXPECT_FALSE(invalid.Connect("127.0.0.1", 9));
    EXPECT_EQ(invalid.errorText, "WSAENOTSOCK\nSocket operation on nonsocket");

    Socket file(::open("/dev/null", O_RDONLY));
    EXPECT_FALSE(file.SetOption(SOL_SOCKET, SO_REUSEADDR, 1));
    EXPECT_EQ(file.errorText, "WSAENOTSOCK\nSocket operation on nonsocket");
}

TEST(SocketTest, DatagramConnectToNonAddressTextIsRefusedAsBroadcast) {
    // A host name is not converted: it becomes the all-ones address, and a
    // datagram socket may not aim at a broadcast address without permission.
    Socket endpoint(DatagramHandle());
    EXPECT_FALSE(endpoint.Connect("some.host.name", 9));
    EXPECT_EQ(endpoint.errorText, "WSAEACCES\nPermission Denied: Access in use");
}

TEST(SocketTest, CloseOfUnconnectedSocketReportsNotConnectedButReleases) {
    Socket endpoint(DatagramHandle());
    const uint16_t port = FreePort(SOCK_DGRAM);
    ASSERT_TRUE(endpoint.Listen("127.0.0.1", port));
    EXPECT_FALSE(endpoint.Close());
    EXPECT_EQ(endpoint.errorText, "WSAENOTCONN\nSocket is not connected");
    EXPECT_EQ(endpoint.handle, Socket::kNoHandle);
    EXPECT_FALSE(endpoint.open);

    Socket again(DatagramHandle());
    EXPECT_TRUE(again.Listen("127.0.0.1", port));
}

TEST(SocketTest, CloseOfListeningSocketFreesThePort) {
    const uint16_t port = FreePort();
    Socket listener(StreamHandle());
    ASSERT_TRUE(listener.Listen(port));
    listener.Close();
    EXPECT_EQ(listener.handle, Socket::kNoHandle);
    EXPECT_EQ(listener.port, 0);

    Socket again(StreamHandle());
    EXPECT_TRUE(again.Listen(port));
}

TEST(SocketTest, SecondCloseDoesNothing) {
    loopback::StreamPeer server;
    Socket client(StreamHandle());
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    EXPECT_TRUE(client.Close());
    EXPECT_FALSE(client.open);
    EXPECT_EQ(client.address, "");
    EXPECT_FALSE(client.Close());
    EXPECT_EQ(client.handle, Socket::kNoHandle);

    Socket never;
    EXPECT_FALSE(never.Close());
}

TEST(SocketTest, ReceiveZeroFillsAndReturnsZeroAfterOrderlyClose) {
    loopback::StreamPeer server;
    Socket client(StreamHandle());
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    ASSERT_EQ(server.peer->Send("abc", 3), 3);
    server.peer->Close();

    char buffer[64];
    std::memset(buffer, 'x', sizeof(buffer));
    ASSERT_EQ(client.Receive(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(std::string(buffer + 3, sizeof(buffer) - 3), std::string(sizeof(buffer) - 3, '\0'));

    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(client.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), '\0'));
}

TEST(SocketTest, SendToClosedPeerFailsWithoutSignal) {
    loopback::StreamPeer server;
    Socket client(StreamHandle());
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
    ASSERT_TRUE(server.AcceptOne());
    server.peer->Close();
    // The first sends may still be accepted; once the peer's reset arrived a
    // send fails, and without MSG_NOSIGNAL the process would have died.
    const char chunk[1024] = {};
    int result = 0;
    for (int attempt = 0; attempt < 100 && result >= 0; ++attempt) {
        result = client.Send(chunk, sizeof(chunk));
        if (result >= 0)
            loopback::WaitUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, -1);
}

TEST(SocketTest, AcceptAndPeerAddress) {
    loopback::StreamPeer server;
    Socket client(StreamHandle());
    EXPECT_EQ(client.GetPeerAddress(), "");
    ASSERT_TRUE(client.Connect("127.0.0.1", server.port));
    EXPECT_EQ(client.address, "127.0.0.1");
    EXPECT_EQ(client.port, server.port);
    ASSERT_TRUE(server.AcceptOne());
    EXPECT_NE(server.listener.acceptedHandle, Socket::kNoHandle);
    EXPECT_EQ(client.GetPeerAddress(), "127.0.0.1");
    EXPECT_EQ(server.peer->GetPeerAddress(), "127.0.0.1");
}

TEST(SocketTest, DatagramSendToAndReceiveFrom) {
    Socket receiver(DatagramHandle());
    const uint16_t port = FreePort(SOCK_DGRAM);
    ASSERT_TRUE(receiver.Listen("127.0.0.1", port));
    Socket sender(DatagramHandle());
    ASSERT_TRUE(sender.Listen("127.0.0.1", 0));
    uint16_t senderPort = 0;
    BoundAddress(sender.handle, &senderPort);

    ASSERT_EQ(sender.SendTo("ping", 4, "127.0.0.1", port), 4);
    char buffer[16] = {};
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_EQ(receiver.ReceiveFrom(buffer, sizeof(buffer), from, fromPort), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, senderPort);
}

TEST(SocketTest, HostToAddressResolvesOrGivesEmptyText) {
    Socket lookup;
    EXPECT_EQ(lookup.HostToAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(lookup.HostToAddress("localhost"), "127.0.0.1");
    EXPECT_EQ(lookup.HostToAddress("no-such-host.invalid"), "");
    EXPECT_EQ(lookup.AddressToHost("127.0.0.1"), "");
    EXPECT_EQ(lookup.errorText, "");
}

TEST(SocketTest, LocalAddressesAreDottedEachFollowedByOneSpace) {
    Socket lookup;
    const std::string list = lookup.GetLocalAddresses();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), ' ');
    EXPECT_EQ(list.find("  "), std::string::npos);
    std::istringstream words(list);
    std::string word;
    bool loopbackSeen = false;
    bool otherSeen = false;
    while (words >> word) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, word.c_str(), &parsed), 1) << word;
        (word.rfind("127.", 0) == 0 ? loopbackSeen : otherSeen) = true;
    }
    // Loopback is offered only on a host without any other address.
    EXPECT_FALSE(loopbackSeen && otherSeen) << list;
}

TEST(SocketTest, HostNameIsNotEmpty) {
    Socket lookup;
    EXPECT_FALSE(lookup.GetHostName().empty());
}

}  // namespace
