// Internal to driver/history. Where a store URL points: a SQLite file or a
// PostgreSQL database, read as libpq reads its own URLs.
#pragma once

#include <cstdint>
#include <string>

struct HistoryLocation {
    enum class Kind { SQLite, PostgreSQL };

    Kind kind = Kind::SQLite;
    std::string path;  // SQLite: the database file
    // PostgreSQL: each empty for libpq's default (the local socket, 5432,
    // the login name, a database named as the user).
    std::string host;  // a name, an address, or a socket folder ("/run/...")
    uint16_t port = 0;
    std::string user;
    std::string database;
    std::string connectOptions;  // "sslmode=require;connect_timeout=5"

    bool operator==(const HistoryLocation&) const = default;
};

// "" (the default file), a plain path, "sqlite:///path", or
// "postgresql://[user@][host][:port][/dbname][?host=/socket/folder&port=N
// &sslmode=M&connect_timeout=S]" (also "postgres://"). A password in the
// URL is refused: it would show in the process list and the shell history.
bool ParseHistoryUrl(const std::string& url, HistoryLocation* location, std::string* error);
