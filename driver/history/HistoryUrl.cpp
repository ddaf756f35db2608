#include "HistoryUrl.h"

#include <QByteArray>
#include <QUrl>
#include <optional>

#include "HistoryStore.h"
#include "toolkit/TextNumbers.h"

namespace {

std::string Decoded(const std::string& text) {
    return QUrl::fromPercentEncoding(QByteArray::fromStdString(text)).toStdString();
}

bool ReadPort(const std::string& text, uint16_t* port, std::string* error) {
    const std::optional<uint32_t> number = ReadOptionNumber(text, 1, 65535);
    if (!number) {
        *error = "the port of a PostgreSQL URL is a number from 1 to 65535, not '" + text + "'";
        return false;
    }
    *port = static_cast<uint16_t>(*number);
    return true;
}

// "user@host:port" of a PostgreSQL URL.
bool ReadAuthority(const std::string& authority, HistoryLocation* location, std::string* error) {
    std::string hostPort = authority;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        if (userInfo.find(':') != std::string::npos) {
            *error = "a PostgreSQL URL carries no password: give it in PGPASSWORD or ~/.pgpass";
            return false;
        }
        location->user = Decoded(userInfo);
        hostPort = authority.substr(at + 1);
    }
    // "[::1]:5432": the address in brackets, then the port.
    size_t hostEnd = hostPort.size();
    if (!hostPort.empty() && hostPort.front() == '[') {
        const size_t closing = hostPort.find(']');
        if (closing == std::string::npos) {
            *error = "unclosed '[' in the host of '" + authority + "'";
            return false;
        }
        location->host = hostPort.substr(1, closing - 1);
        hostEnd = closing + 1;
    } else {
        hostEnd = hostPort.find(':');
        if (hostEnd == std::string::npos)
            hostEnd = hostPort.size();
        location->host = Decoded(hostPort.substr(0, hostEnd));
    }
    if (hostEnd < hostPort.size()) {
        if (hostPort[hostEnd] != ':') {
            *error = "unexpected text after the host in '" + authority + "'";
            return false;
        }
        return ReadPort(hostPort.substr(hostEnd + 1), &location->port, error);
    }
    return true;
}

bool ReadQuery(const std::string& query, HistoryLocation* location, std::string* error) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        const std::string name = pair.substr(0, equals);
        const std::string value =
            equals == std::string::npos ? "" : Decoded(pair.substr(equals + 1));
        if (name == "host") {
            location->host = value;
        } else if (name == "port") {
            if (!ReadPort(value, &location->port, error))
                return false;
        } else if (name == "sslmode" || name == "connect_timeout") {
            location->connectOptions +=
                (location->connectOptions.empty() ? "" : ";") + name + "=" + value;
        } else if (name == "password") {
            *error = "a PostgreSQL URL carries no password: give it in PGPASSWORD or ~/.pgpass";
            return false;
        } else {
            *error = "unknown parameter '" + name +
                     "' in a PostgreSQL URL (known: host, port, sslmode, connect_timeout)";
            return false;
        }
    }
    return true;
}

bool ParsePostgresUrl(const std::string& rest, HistoryLocation* location, std::string* error) {
    location->kind = HistoryLocation::Kind::PostgreSQL;
    const size_t queryStart = rest.find('?');
    const std::string beforeQuery = rest.substr(0, queryStart);
    const size_t slash = beforeQuery.find('/');
    if (!ReadAuthority(beforeQuery.substr(0, slash), location, error))
        return false;
    if (slash != std::string::npos)
        location->database = Decoded(beforeQuery.substr(slash + 1));
    if (location->database.find('/') != std::string::npos) {
        *error =
            "a PostgreSQL URL names one database after the host, not '" + location->database + "'";
        return false;
    }
    return queryStart == std::string::npos ||
           ReadQuery(rest.substr(queryStart + 1), location, error);
}

}  // namespace

bool ParseHistoryUrl(const std::string& url, HistoryLocation* location, std::string* error) {
    *location = HistoryLocation{};
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (url.rfind(scheme, 0) == 0)
            return ParsePostgresUrl(url.substr(std::string(scheme).size()), location, error);
    }
    if (url.empty()) {
        location->path = HistoryStore::DefaultPath();
        return true;
    }
    constexpr std::string_view kSqlite = "sqlite://";
    if (url.rfind(kSqlite, 0) == 0) {
        // sqlite:///abs/path: the third slash begins the path.
        location->path = Decoded(url.substr(kSqlite.size()));
        if (location->path.empty()) {
            *error = "'" + url + "' names no file: sqlite:///folder/history.sqlite";
            return false;
        }
        return true;
    }
    const size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos) {
        *error = "unknown kind of store '" + url.substr(0, schemeEnd) +
                 "': give sqlite:///FILE, a file or postgresql://user@host:port/dbname";
        return false;
    }
    location->path = url;
    return true;
}
