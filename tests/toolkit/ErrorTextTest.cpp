#include <netdb.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "toolkit/Socket.h"

namespace {

struct TableRow {
    int code;
    const char* text;
};

// Every entry the user can be shown, exactly as it must read.
const TableRow kEveryEntry[] = {
    {6, "WSA_INVALID_HANDLE\nSpecified event object handle is invalid"},
    {8, "WSA_NOT_ENOUGH_MEMORY\nInsufficient memory available"},
    {87, "WSA_INVALID_PARAMETER\nOne or more parameters are invalid"},
    {995, "WSA_OPERATION_ABORTED\nOverlapped operation aborted"},
    {996, "WSA_IO_INCOMPLETE\nOverlapped I/O event object not in signaled state"},
    {997, "WSA_IO_PENDING\nOverlapped operations will complete later"},
    {10004, "WSAEINTR\nInterrupted function call"},
    {10013, "WSAEACCES\nPermission Denied: Access in use"},
    {10014, "WSAEFAULT\nBad address"},
    {10022, "WSAEINVAL\nInvalid argument"},
    {10024, "WSAEMFILE\nToo many open files"},
    {10035, "WSAEWOULDBLOCK\nResource temporarily unavailable"},
    {10036, "WSAEINPROGRESS\nOperation now in progress"},
    {10037, "WSAEALREADY\nOperation already in progress"},
    {10038, "WSAENOTSOCK\nSocket operation on nonsocket"},
    {10039, "WSAEDESTADDRREQ\nDestination address required"},
    {10040, "WSAEMSGSIZE\nMessage too long"},
    {10041, "WSAEPROTOTYPE\nProtocol wrong type for socket"},
    {10042, "WSAENOPROTOOPT\nBad protocol option"},
    {10043, "WSAEPROTONOSUPPORT\nProtocol not supported"},
    {10044, "WSAESOCKTNOSUPPORT\nSocket type not supported"},
    {10045, "WSAEOPNOTSUPP\nOperation not supported"},
    {10046, "WSAEPFNOSUPPORT\nProtocol family not supported"},
    {10047, "WSAEAFNOSUPPORT\nAddress family not supported by protocol family"},
    {10048, "WSAEADDRINUSE\nAddress already in use"},
    {10049, "WSAEADDRNOTAVAIL\nCannot assign requested address"},
    {10050, "WSAENETDOWN\nNetwork is down"},
    {10051, "WSAENETUNREACH\nNetwork is unreachable"},
    {10052, "WSAENETRESET\nNetwork dropped connection on reset"},
    {10053, "WSAECONNABORTED\nSoftware caused connection abort"},
    {10054, "WSAECONNRESET\nConnection reset by peer"},
    {10055, "WSAENOBUFS\nNo buffer space available"},
    {10056, "WSAEISCONN\nSocket is already connected"},
    {10057, "WSAENOTCONN\nSocket is not connected"},
    {10058, "WSAESHUTDOWN\nCannot send after socket shutdown"},
    {10060, "WSAETIMEDOUT\nConnection timed out"},
    {10061, "WSAECONNREFUSED\nConnection refused"},
    {10064, "WSAEHOSTDOWN\nHost is down"},
    {10065, "WSAEHOSTUNREACH\nNo route to host"},
    {10067, "WSAEPROCLIM\nToo many processes"},
    {10091, "WSASYSNOTREADY\nNetwork subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED\nWinsock.dll version out of range"},
    {10093, "WSANOTINITIALISED\nSuccessful WSAStartup not yet performed"},
    {10101, "WSAEDISCON\nGraceful shutdown in progress"},
    {10107, "WSASYSCALLFAILURE\nSystem call failure"},
    {10109, "WSATYPE_NOT_FOUND\nClass type not found"},
    {11001, "WSAHOST_NOT_FOUND\nHost not found"},
    {11002, "WSATRY_AGAIN\nNonauthoritative host not found"},
    {11003, "WSANO_RECOVERY\nThis is a nonrecoverable error"},
    {11004, "WSANO_DATA\nValid name, no data record of requested type"},
};

TEST(ErrorTextTest, EveryEntryHasItsTwoLineText) {
    ASSERT_EQ(std::size(kEveryEntry), 50u);
    for (const TableRow& row : kEveryEntry) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(ErrorText(row.code), row.text);
    }
}

TEST(ErrorTextTest, CodesOutsideTheTableGiveEmptyText) {
    for (int code : {0, -1, 1, 7, 10000, 10059, 10062, 10108, 11000, 11005, 99999}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ErrorText(code), "");
    }
}

TEST(ErrorTextTest, UnmappedErrnoGivesEmptyTextAndClearsErrno) {
    errno = ENOEXEC;  // nothing in the table means "exec format error"
    EXPECT_EQ(WsaErrorText(), "");
    EXPECT_EQ(errno, 0);

    errno = ECONNREFUSED;
    EXPECT_EQ(WsaErrorText(), "WSAECONNREFUSED\nConnection refused");
    EXPECT_EQ(errno, ECONNREFUSED);
}

struct ErrnoRow {
    const char* name;
    int err;
    int code;
};

class ErrnoMappingTest : public ::testing::TestWithParam<ErrnoRow> {};

TEST_P(ErrnoMappingTest, MapsOntoTheTableByMeaning) {
    const ErrnoRow& row = GetParam();
    EXPECT_EQ(ErrorCodeFromErrno(row.err), row.code);
    EXPECT_FALSE(ErrorText(ErrorCodeFromErrno(row.err)).empty());
    errno = row.err;
    EXPECT_EQ(WsaErrorText(), ErrorText(row.code));
}

INSTANTIATE_TEST_SUITE_P(
    Errno, ErrnoMappingTest,
    ::testing::Values(
        ErrnoRow{"Refused", ECONNREFUSED, 10061}, ErrnoRow{"InUse", EADDRINUSE, 10048},
        ErrnoRow{"NotAvailable", EADDRNOTAVAIL, 10049}, ErrnoRow{"BadDescriptor", EBADF, 10038},
        ErrnoRow{"NotASocket", ENOTSOCK, 10038}, ErrnoRow{"NotConnected", ENOTCONN, 10057},
        ErrnoRow{"NotSupported", EOPNOTSUPP, 10045}, ErrnoRow{"Access", EACCES, 10013},
        ErrnoRow{"Permission", EPERM, 10013}, ErrnoRow{"TimedOut", ETIMEDOUT, 10060},
        ErrnoRow{"HostUnreachable", EHOSTUNREACH, 10065},
        ErrnoRow{"NetUnreachable", ENETUNREACH, 10051}, ErrnoRow{"Reset", ECONNRESET, 10054},
        ErrnoRow{"BrokenPipe", EPIPE, 10058}, ErrnoRow{"OutOfMemory", ENOMEM, 8},
        ErrnoRow{"Invalid", EINVAL, 10022}, ErrnoRow{"TooLong", EMSGSIZE, 10040}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResolverRow {
    const char* name;
    int result;
    int code;
};

class ResolverMappingTest : public ::testing::TestWithParam<ResolverRow> {};

TEST_P(ResolverMappingTest, MapsOntoTheHostEntries) {
    EXPECT_EQ(ErrorCodeFromResolver(GetParam().result), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Resolver, ResolverMappingTest,
                         ::testing::Values(ResolverRow{"NoName", EAI_NONAME, 11001},
                                           ResolverRow{"Again", EAI_AGAIN, 11002},
                                           ResolverRow{"Fail", EAI_FAIL, 11003},
                                           ResolverRow{"NoData", EAI_NODATA, 11004},
                                           ResolverRow{"Memory", EAI_MEMORY, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
