// Store URLs as the command line and the environment give them.
#include <gtest/gtest.h>

#include "HistoryStore.h"
#include "HistoryUrl.h"

namespace {

using Kind = HistoryLocation::Kind;

struct UrlCase {
    const char* name;
    std::string url;
    bool valid;
    HistoryLocation expected;  // when valid
    std::string errorPart;     // when not
};

HistoryLocation Sqlite(std::string path) {
    HistoryLocation location;
    location.path = std::move(path);
    return location;
}

HistoryLocation Postgres(std::string user, std::string host, uint16_t port, std::string database,
                         std::string options = "") {
    HistoryLocation location;
    location.kind = Kind::PostgreSQL;
    location.user = std::move(user);
    location.host = std::move(host);
    location.port = port;
    location.database = std::move(database);
    location.connectOptions = std::move(options);
    return location;
}

class HistoryUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(HistoryUrlTest, ReadsTheUrl) {
    const UrlCase& urlCase = GetParam();
    HistoryLocation location;
    std::string error;
    const bool valid = ParseHistoryUrl(urlCase.url, &location, &error);
    ASSERT_EQ(valid, urlCase.valid) << error;
    if (valid)
        EXPECT_EQ(location, urlCase.expected);
    else
        EXPECT_NE(error.find(urlCase.errorPart), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HistoryUrlTest,
    ::testing::Values(
        UrlCase{"default", "", true, Sqlite(HistoryStore::DefaultPath()), ""},
        UrlCase{"plain_path", "/var/lib/velthar/h.sqlite", true,
                Sqlite("/var/lib/velthar/h.sqlite"), ""},
        UrlCase{"relative_path", "h.sqlite", true, Sqlite("h.sqlite"), ""},
        UrlCase{"sqlite_url", "sqlite:///tmp/a%20b.sqlite", true, Sqlite("/tmp/a b.sqlite"), ""},
        UrlCase{"sqlite_url_without_file", "sqlite://", false, {}, "names no file"},
        UrlCase{"full_postgres", "postgresql://team@db.example.net:5433/velthar", true,
                Postgres("team", "db.example.net", 5433, "velthar"), ""},
        UrlCase{"short_scheme", "postgres://db/velthar", true, Postgres("", "db", 0, "velthar"),
                ""},
        UrlCase{"bare_postgres", "postgresql://", true, Postgres("", "", 0, ""), ""},
        UrlCase{"ipv6_host", "postgresql://u@[::1]:5432/h", true, Postgres("u", "::1", 5432, "h"),
                ""},
        UrlCase{"socket_folder_encoded", "postgresql://u@%2Frun%2Fpostgresql/h", true,
                Postgres("u", "/run/postgresql", 0, "h"), ""},
        UrlCase{"socket_folder_parameter", "postgresql://u@/h?host=/tmp/pg&port=6000", true,
                Postgres("u", "/tmp/pg", 6000, "h"), ""},
        UrlCase{"ssl_parameters", "postgresql://u@db/h?sslmode=require&connect_timeout=3", true,
                Postgres("u", "db", 0, "h", "sslmode=require;connect_timeout=3"), ""},
        UrlCase{"password_in_user", "postgresql://u:secret@db/h", false, {}, "PGPASSWORD"},
        UrlCase{
            "password_parameter", "postgresql://u@db/h?password=secret", false, {}, "PGPASSWORD"},
        UrlCase{"port_not_a_number", "postgresql://db:54x/h", false, {}, "54x"},
        UrlCase{"port_zero", "postgresql://db:0/h", false, {}, "1 to 65535"},
        UrlCase{"unknown_parameter", "postgresql://db/h?options=-c", false, {}, "options"},
        UrlCase{"two_path_parts", "postgresql://db/h/x", false, {}, "one database"},
        UrlCase{"unknown_scheme", "mysql://db/h", false, {}, "mysql"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(HistoryStoreName, ShowsNoPassword) {
    EXPECT_EQ(HistoryStore::DisplayName("postgresql://u:secret@db/h"), "postgresql://u@db/h");
    EXPECT_EQ(HistoryStore::DisplayName("postgresql://u@db/h"), "postgresql://u@db/h");
    EXPECT_EQ(HistoryStore::DisplayName(""), HistoryStore::DefaultPath());
}

}  // namespace
