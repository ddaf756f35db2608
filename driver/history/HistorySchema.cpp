#include "HistorySchema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <vector>

namespace {

// Step N takes the schema from version N - 1 to N. Steps are only ever
// added: a database of any earlier program walks them all.
const std::vector<std::vector<const char*>>& Steps() {
    static const std::vector<std::vector<const char*>> steps = {
        // 1: the series, their tests and their seconds.
        {
            "CREATE TABLE series ("
            " id TEXT PRIMARY KEY,"
            " start_time TEXT NOT NULL,"
            " node TEXT NOT NULL,"
            " client TEXT NOT NULL,"
            " port INTEGER NOT NULL,"
            " test_seconds INTEGER NOT NULL,"
            " tests TEXT NOT NULL,"
            " end_reason TEXT NOT NULL,"
            " capture_interface TEXT NOT NULL,"
            " capture_drops BIGINT NOT NULL,"
            " program_version TEXT NOT NULL,"
            " idle_median_ms DOUBLE PRECISION,"
            " idle_p95_ms DOUBLE PRECISION)",
            // The list is newest first, by node or not.
            "CREATE INDEX series_by_start ON series (start_time)",
            "CREATE INDEX series_by_node ON series (node, start_time)",
            "CREATE TABLE series_test ("
            " series_id TEXT NOT NULL REFERENCES series (id) ON DELETE CASCADE,"
            " test INTEGER NOT NULL,"
            " name TEXT NOT NULL,"
            " max_sample INTEGER NOT NULL,"
            " average_download DOUBLE PRECISION,"
            " average_upload DOUBLE PRECISION,"
            " download_seconds INTEGER NOT NULL,"
            " upload_seconds INTEGER NOT NULL,"
            " sent_seconds INTEGER NOT NULL,"
            " loss_seconds INTEGER NOT NULL,"
            " from_node_seconds INTEGER NOT NULL,"
            " median_seconds INTEGER NOT NULL,"
            " p95_seconds INTEGER NOT NULL,"
            " probe_loss_seconds INTEGER NOT NULL,"
            " flow_rtt_seconds INTEGER NOT NULL,"
            " PRIMARY KEY (series_id, test))",
            "CREATE TABLE series_second ("
            " series_id TEXT NOT NULL,"
            " test INTEGER NOT NULL,"
            " second INTEGER NOT NULL,"
            " download INTEGER,"
            " upload INTEGER,"
            " sent INTEGER,"
            " loss_percent DOUBLE PRECISION,"
            " from_node INTEGER,"
            " latency_median_ms DOUBLE PRECISION,"
            " latency_p95_ms DOUBLE PRECISION,"
            " probe_loss_percent DOUBLE PRECISION,"
            " flow_rtt_ms DOUBLE PRECISION,"
            " PRIMARY KEY (series_id, test, second),"
            " FOREIGN KEY (series_id, test) REFERENCES series_test (series_id, test)"
            " ON DELETE CASCADE)",
        },
        // 2: what makes a series the same one again, so that importing one
        // file twice keeps it once. Series stored before have none.
        {
            "ALTER TABLE series ADD COLUMN fingerprint TEXT",
            "CREATE UNIQUE INDEX series_by_fingerprint ON series (fingerprint)",
        },
        // 3: when each recorded second ended (CLOCK_REALTIME ns), so that a
        // stored series tells the same seconds as its run did. Seconds
        // stored before, and those of imported files, have none.
        {
            "ALTER TABLE series_second ADD COLUMN ended_ns BIGINT",
        },
        // 4: what else the captured interface carried in each recorded
        // second, KB/s by direction. Seconds stored before, and those of
        // imported files, have none.
        {
            "ALTER TABLE series_second ADD COLUMN other_download INTEGER",
            "ALTER TABLE series_second ADD COLUMN other_upload INTEGER",
        },
    };
    return steps;
}

bool Run(QSqlDatabase& database, const QString& statement, std::string* error) {
    QSqlQuery query(database);
    if (query.exec(statement))
        return true;
    *error = query.lastError().text().simplified().toStdString();
    return false;
}

bool RunSteps(QSqlDatabase& database, int from, int target, std::string* error) {
    for (int version = from + 1; version <= target; ++version) {
        for (const char* statement : Steps()[static_cast<size_t>(version - 1)]) {
            if (!Run(database, QString::fromLatin1(statement), error)) {
                *error = "schema step " + std::to_string(version) + ": " + *error;
                return false;
            }
        }
    }
    QSqlQuery update(database);
    update.prepare(QStringLiteral("UPDATE schema_version SET version = ?"));
    update.addBindValue(target);
    if (!update.exec()) {
        *error = update.lastError().text().simplified().toStdString();
        return false;
    }
    return true;
}

}  // namespace

int LatestSchemaVersion() {
    return static_cast<int>(Steps().size());
}

int StoredSchemaVersion(QSqlDatabase& database, std::string* error) {
    if (!database.tables().contains(QStringLiteral("schema_version")))
        return 0;
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT version FROM schema_version"))) {
        *error = query.lastError().text().simplified().toStdString();
        return -1;
    }
    return query.next() ? query.value(0).toInt() : 0;
}

WriteTransaction::WriteTransaction(QSqlDatabase& database, SqlDialect dialect)
    : database(database), dialect(dialect) {}

WriteTransaction::~WriteTransaction() {
    RollBack();
}

bool WriteTransaction::Begin(std::string* error) {
    // A deferred SQLite transaction that reads first and writes later fails
    // at once, without waiting, when another writer came in between.
    open = Run(
        database,
        dialect == SqlDialect::SQLite ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("BEGIN"),
        error);
    return open;
}

bool WriteTransaction::Commit(std::string* error) {
    if (!open)
        return false;
    if (!Run(database, QStringLiteral("COMMIT"), error)) {
        RollBack();
        return false;
    }
    open = false;
    return true;
}

void WriteTransaction::RollBack() {
    if (!open)
        return;
    open = false;
    QSqlQuery query(database);
    query.exec(QStringLiteral("ROLLBACK"));
}

bool MigrateSchema(QSqlDatabase& database, SqlDialect dialect, int target, std::string* error) {
    WriteTransaction transaction(database, dialect);
    if (!transaction.Begin(error))
        return false;
    // Two programs opening a new PostgreSQL database at once would both
    // create the tables; the lock (held to the end of the transaction)
    // lets the second find them made. SQLite's BEGIN IMMEDIATE did the same.
    if (dialect == SqlDialect::PostgreSQL &&
        !Run(database, QStringLiteral("SELECT pg_advisory_xact_lock(7317401)"), error))
        return false;
    if (!database.tables().contains(QStringLiteral("schema_version")) &&
        !Run(database, QStringLiteral("CREATE TABLE schema_version (version INTEGER NOT NULL)"),
             error))
        return false;
    int stored = -1;
    {
        QSqlQuery query(database);
        if (!query.exec(QStringLiteral("SELECT version FROM schema_version"))) {
            *error = query.lastError().text().simplified().toStdString();
            return false;
        }
        if (query.next())
            stored = query.value(0).toInt();
    }
    if (stored < 0) {
        stored = 0;
        if (!Run(database, QStringLiteral("INSERT INTO schema_version (version) VALUES (0)"),
                 error))
            return false;
    }
    if (stored > LatestSchemaVersion()) {
        *error = "the history's schema is version " + std::to_string(stored) +
                 ", newer than this program's " + std::to_string(LatestSchemaVersion()) +
                 ": use a newer Velthar";
        return false;
    }
    if (stored < target && !RunSteps(database, stored, target, error))
        return false;
    return transaction.Commit(error);
}
