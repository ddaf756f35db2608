// Public within the driver. The history: every series kept in a database,
// SQLite on this machine or a PostgreSQL server shared by a team, behind one
// interface that the window, the command line and the tests use alike.
//
// A store is one database connection and belongs to the thread that opened
// it (Qt SQL's rule); another thread opens its own store on the same URL.
// Every write is one transaction: a crash leaves the history as it was.
#pragma once

#include <QDateTime>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SeriesRecord.h"

// Which series List returns; every part left empty matches all.
struct HistoryFilter {
    std::string node;  // exactly this node, as stored
    QDateTime since;   // started at or after; invalid: no bound
    QDateTime until;   // started at or before; invalid: no bound
};

// One line of the history's list.
struct SeriesSummary {
    std::string id;
    std::string startTime;  // UTC, ISO 8601
    std::string node;
    std::string client;
    uint16_t port = 0;
    uint16_t testSeconds = 0;
    std::vector<int> tests;
    SeriesEnd end = SeriesEnd::Stopped;
    // Per index as TestResults (1 to 6 a test), in KB/s; nothing for a
    // direction without samples.
    std::array<std::optional<double>, kResultCount> averageDownload;
    std::array<std::optional<double>, kResultCount> averageUpload;

    bool operator==(const SeriesSummary&) const = default;
};

class HistoryStore {
  public:
    enum class AddOutcome {
        Added,
        AlreadyStored,  // a series with the same fingerprint is kept already
        Failed,
    };

    virtual ~HistoryStore() = default;
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens (creating where it may) and migrates the store at `url`:
    //   ""                                    SQLite at DefaultPath()
    //   "sqlite:///var/lib/x.sqlite", a path  SQLite at that path
    //   "postgresql://user@host:port/dbname"  PostgreSQL (also "postgres://");
    //       a host starting with "/" or "%2F" is a socket folder; the
    //       password comes from PGPASSWORD or ~/.pgpass, never the URL.
    // Nothing and `error` set when it cannot: a bad URL, a server that does
    // not answer, a schema newer than this program knows.
    static std::unique_ptr<HistoryStore> Open(const std::string& url, std::string* error);
    // True when Open could read `url` (it does not connect); else why not.
    static bool CheckUrl(const std::string& url, std::string* error);
    // The store when no URL is given: $VELTHAR_HISTORY_DB, else "".
    static std::string UrlFromEnvironment();
    // ~/.local/share/Velthar/history.sqlite (QStandardPaths::AppDataLocation
    // of the application "Velthar").
    static std::string DefaultPath();
    // The URL as a user may see it in a message: no password.
    static std::string DisplayName(const std::string& url);
    // The schema version this program writes.
    static int CurrentSchemaVersion();

    // Stores `record` in one transaction. An empty id becomes a new QUuid;
    // the stored id is written back to `storedId` when given.
    virtual AddOutcome Add(const SeriesRecord& record, std::string* storedId,
                           std::string* error) = 0;
    // Newest first.
    virtual std::optional<std::vector<SeriesSummary>> List(const HistoryFilter& filter,
                                                           std::string* error) = 0;
    // Nothing, with `error` empty, for an unknown id.
    virtual std::optional<SeriesRecord> Load(const std::string& id, std::string* error) = 0;
    // Removes all the series or none (an unknown id removes nothing and
    // fails, naming it).
    virtual bool Remove(const std::vector<std::string>& ids, std::string* error) = 0;
    // True when a series with this fingerprint is kept; nothing on failure.
    virtual std::optional<bool> ContainsFingerprint(const std::string& fingerprint,
                                                    std::string* error) = 0;
    // The URL the store was opened with, for messages.
    virtual std::string Name() const = 0;

  protected:
    HistoryStore() = default;
};
