// Internal to driver/history. The tables of the history and the steps that
// bring any older schema forward. Both databases run the same statements:
// the types are those that SQLite and PostgreSQL read alike.
//
//   schema_version  one row: the version of the tables below
//   series          one row per series: who, when, how it ended
//   series_test     one row per series and result index (0 the averages,
//                   1 to 6 a test): its name, largest sample, averages, and
//                   how many seconds each of its lists holds
//   series_second   one row per series, test and second (from 1): the
//                   samples, sent and loss, the latency figures, when it
//                   ended and the other traffic; NULL where that second has
//                   no such figure
#pragma once

#include <QSqlDatabase>
#include <string>

enum class SqlDialect { SQLite, PostgreSQL };

// The version the steps end at.
int LatestSchemaVersion();

// In one transaction, with every other opener of the same database kept
// out: creates the version table when missing, then runs the steps from the
// stored version up to `target`. Fails, changing nothing, on a version newer
// than LatestSchemaVersion().
bool MigrateSchema(QSqlDatabase& database, SqlDialect dialect, int target, std::string* error);

// The stored version; 0 when the database has no version table; -1 and
// `error` when it cannot be read.
int StoredSchemaVersion(QSqlDatabase& database, std::string* error);

// One write transaction, rolled back unless committed. It waits for other
// writers instead of failing part-way: SQLite takes its write lock at
// BEGIN. A statement that failed is to be followed by RollBack while its
// QSqlQuery still lives: PostgreSQL refuses to free a prepared statement
// inside a failed transaction.
class WriteTransaction {
  public:
    WriteTransaction(QSqlDatabase& database, SqlDialect dialect);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool Begin(std::string* error);
    // False, rolled back, when the commit fails.
    bool Commit(std::string* error);
    void RollBack();

  private:
    QSqlDatabase& database;
    SqlDialect dialect;
    bool open = false;
};
