// Internal to driver/history. The history store over a Qt SQL connection,
// SQLite or PostgreSQL: the same statements, values always bound.
#pragma once

#include <QString>

#include "HistorySchema.h"
#include "HistoryStore.h"
#include "HistoryUrl.h"

class SqlHistoryStore : public HistoryStore {
  public:
    // Opens the connection and migrates the schema up to `schemaVersion`
    // (tests stop at an older one); nothing and `error` when it cannot.
    static std::unique_ptr<SqlHistoryStore> Connect(const std::string& url,
                                                    const HistoryLocation& location,
                                                    int schemaVersion, std::string* error);
    ~SqlHistoryStore() override;

    AddOutcome Add(const SeriesRecord& record, std::string* storedId, std::string* error) override;
    std::optional<std::vector<SeriesSummary>> List(const HistoryFilter& filter,
                                                   std::string* error) override;
    std::optional<SeriesRecord> Load(const std::string& id, std::string* error) override;
    bool Remove(const std::vector<std::string>& ids, std::string* error) override;
    std::optional<bool> ContainsFingerprint(const std::string& fingerprint,
                                            std::string* error) override;
    std::string Name() const override { return url; }

    // The connection, for tests that look under the interface.
    QSqlDatabase Database() const;
    SqlDialect Dialect() const { return dialect; }

  private:
    SqlHistoryStore(std::string url, QString connectionName, SqlDialect dialect);

    bool InsertLocked(QSqlDatabase& database, const SeriesRecord& record, const std::string& id,
                      const std::string& fingerprint, WriteTransaction& transaction,
                      std::string* error);
    std::optional<bool> ContainsLocked(QSqlDatabase& database, const std::string& column,
                                       const std::string& value, std::string* error);

    std::string url;
    QString connectionName;  // unique per store: a connection per opener
    SqlDialect dialect;
};
