#include "SqlHistoryStore.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_map>

namespace {

// Connection names are process-wide in Qt SQL; each store takes its own.
QString NewConnectionName() {
    static std::atomic<unsigned> opened{0};
    return QStringLiteral("velthar-history-%1").arg(opened.fetch_add(1) + 1);
}

QVariant Text(const std::string& text) {
    return QString::fromStdString(text);
}

template <typename Number>
QVariant NullOf() {
    return QVariant(QMetaType::fromType<Number>());
}

template <typename Figure>
QVariant FigureAt(const std::vector<std::optional<Figure>>& figures, size_t index) {
    if (index >= figures.size() || !figures[index])
        return NullOf<double>();
    return static_cast<double>(*figures[index]);
}

QVariant SampleAt(const std::vector<int32_t>& samples, size_t index) {
    return index < samples.size() ? QVariant(samples[index]) : NullOf<int>();
}

QVariant EndAt(const std::vector<int64_t>& endsNs, size_t index) {
    return index < endsNs.size() ? QVariant(static_cast<qlonglong>(endsNs[index]))
                                 : NullOf<qlonglong>();
}

QVariant Average(const std::vector<int32_t>& samples) {
    return samples.empty() ? NullOf<double>() : QVariant(SampleAverage(samples));
}

std::optional<double> OptionalDouble(const QVariant& value) {
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

// A store may hold a negative loss, written where a node period held more
// than the driver sent in its second: it reads 0 %, like every such second,
// and its sent and upload figures stay as stored.
std::optional<double> StoredLoss(const QVariant& value) {
    const std::optional<double> percent = OptionalDouble(value);
    if (!percent)
        return std::nullopt;
    return std::max(0.0, *percent);
}

std::optional<float> OptionalFloat(const QVariant& value) {
    if (value.isNull())
        return std::nullopt;
    return static_cast<float>(value.toDouble());
}

std::string TestsText(const std::vector<int>& tests) {
    std::string text;
    for (int test : tests)
        text += (text.empty() ? "" : ",") + std::to_string(test);
    return text;
}

std::vector<int> TestsFromText(const QString& text) {
    std::vector<int> tests;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        tests.push_back(part.toInt());
    return tests;
}

// The time as the store keeps it: UTC, to the second, "...Z". Text of one
// form sorts as the times do, in both databases.
std::optional<std::string> StoredTime(const std::string& text) {
    const QDateTime time = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toUTC().toString(Qt::ISODate).toStdString();
}

// libpq's messages run over several lines; ours are one line each.
std::string OneLine(const QSqlError& error) {
    return error.text().simplified().toStdString();
}

std::string ErrorOf(const QSqlQuery& query) {
    return OneLine(query.lastError());
}

// Switching a new file to WAL takes it whole for a moment, and SQLite
// answers another program that opens it meanwhile "database is locked" at
// once, without its busy timeout: that program waits and tries again.
bool ExecWaitingForLock(QSqlDatabase& database, const QString& statement, std::string* error) {
    constexpr auto kPatience = std::chrono::seconds(30);
    const auto giveUpAt = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        QSqlQuery query(database);
        if (query.exec(statement))
            return true;
        const QString code = query.lastError().nativeErrorCode();
        const bool locked = code == QLatin1String("5") || code == QLatin1String("6");
        if (!locked || std::chrono::steady_clock::now() >= giveUpAt) {
            *error = ErrorOf(query);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool Exec(QSqlQuery& query, std::string* error) {
    if (query.exec())
        return true;
    *error = ErrorOf(query);
    return false;
}

// The longest of a test's lists: how many second rows it takes.
size_t SecondsOf(const TestResult& result, const UploadDeliveryRecord& delivery,
                 const std::vector<int64_t>& endsNs) {
    return std::max({endsNs.size(), result.download.size(), result.upload.size(),
                     delivery.sentKBps.size(), delivery.lossPercent.size(),
                     delivery.fromNode.size(), result.latency.medianMs.size(),
                     result.latency.p95Ms.size(), result.latency.probeLossPercent.size(),
                     result.latency.flowRttMs.size(), result.otherTraffic.download.size(),
                     result.otherTraffic.upload.size()});
}

}  // namespace

SqlHistoryStore::SqlHistoryStore(std::string url, QString connectionName, SqlDialect dialect)
    : url(std::move(url)), connectionName(std::move(connectionName)), dialect(dialect) {}

SqlHistoryStore::~SqlHistoryStore() {
    {
        QSqlDatabase database = QSqlDatabase::database(connectionName, false);
        database.close();
    }
    QSqlDatabase::removeDatabase(connectionName);
}

QSqlDatabase SqlHistoryStore::Database() const {
    return QSqlDatabase::database(connectionName, false);
}

std::unique_ptr<SqlHistoryStore> SqlHistoryStore::Connect(const std::string& url,
                                                          const HistoryLocation& location,
                                                          int schemaVersion, std::string* error) {
    const bool sqlite = location.kind == HistoryLocation::Kind::SQLite;
    const QString driver = sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        *error = "Qt has no " + driver.toStdString() +
                 " driver (Debian: " + (sqlite ? "libqt6sql6-sqlite" : "libqt6sql6-psql") + ")";
        return nullptr;
    }
    // The store owns the connection from here: a failure below removes it.
    std::unique_ptr<SqlHistoryStore> store(new SqlHistoryStore(
        url, NewConnectionName(), sqlite ? SqlDialect::SQLite : SqlDialect::PostgreSQL));
    QSqlDatabase database = QSqlDatabase::addDatabase(driver, store->connectionName);
    if (sqlite) {
        const QString path = QString::fromStdString(location.path);
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            *error = "cannot make the folder " + folder.toStdString();
            return nullptr;
        }
        database.setDatabaseName(path);
        // Another program's write holds the file for milliseconds; wait for
        // it rather than fail.
        database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=30000"));
    } else {
        database.setHostName(QString::fromStdString(location.host));
        if (location.port != 0)
            database.setPort(location.port);
        database.setUserName(QString::fromStdString(location.user));
        database.setDatabaseName(QString::fromStdString(location.database));
        std::string options = location.connectOptions;
        if (options.find("connect_timeout") == std::string::npos)
            options += std::string(options.empty() ? "" : ";") + "connect_timeout=10";
        database.setConnectOptions(QString::fromStdString(options));
    }
    if (!database.open()) {
        *error = OneLine(database.lastError());
        return nullptr;
    }
    if (sqlite) {
        // WAL: readers never wait for the writer, and a commit is one
        // append, whole or absent after a crash.
        for (const char* pragma :
             {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
            if (!ExecWaitingForLock(database, QString::fromLatin1(pragma), error))
                return nullptr;
        }
    }
    if (!MigrateSchema(database, store->dialect, schemaVersion, error))
        return nullptr;
    return store;
}

std::optional<bool> SqlHistoryStore::ContainsLocked(QSqlDatabase& database,
                                                    const std::string& column,
                                                    const std::string& value, std::string* error) {
    QSqlQuery query(database);
    // `column` is one of this file's own names, never the caller's text.
    query.prepare(
        QStringLiteral("SELECT 1 FROM series WHERE %1 = ?").arg(QString::fromStdString(column)));
    query.addBindValue(Text(value));
    if (!Exec(query, error))
        return std::nullopt;
    return query.next();
}

std::optional<bool> SqlHistoryStore::ContainsFingerprint(const std::string& fingerprint,
                                                         std::string* error) {
    QSqlDatabase database = Database();
    return ContainsLocked(database, "fingerprint", fingerprint, error);
}

bool SqlHistoryStore::InsertLocked(QSqlDatabase& database, const SeriesRecord& record,
                                   const std::string& id, const std::string& fingerprint,
                                   WriteTransaction& transaction, std::string* error) {
    QSqlQuery series(database);
    series.prepare(QStringLiteral(
        "INSERT INTO series (id, start_time, node, client, port, test_seconds, tests,"
        " end_reason, capture_interface, capture_drops, program_version, idle_median_ms,"
        " idle_p95_ms, fingerprint) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const QVariant& value :
         {Text(id), Text(record.startTime), Text(record.node), Text(record.client),
          QVariant(record.port), QVariant(record.testSeconds), Text(TestsText(record.tests)),
          Text(SeriesEndName(record.end)), Text(record.captureInterface),
          QVariant(static_cast<qint64>(record.captureDrops)), Text(record.programVersion),
          FigureAt(std::vector<SecondFigure>{record.idleLatency.medianMs}, 0),
          FigureAt(std::vector<SecondFigure>{record.idleLatency.p95Ms}, 0), Text(fingerprint)})
        series.addBindValue(value);
    if (!Exec(series, error)) {
        transaction.RollBack();
        return false;
    }

    QSqlQuery test(database);
    test.prepare(QStringLiteral(
        "INSERT INTO series_test (series_id, test, name, max_sample, average_download,"
        " average_upload, download_seconds, upload_seconds, sent_seconds, loss_seconds,"
        " from_node_seconds, median_seconds, p95_seconds, probe_loss_seconds,"
        " flow_rtt_seconds) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    QSqlQuery second(database);
    second.prepare(QStringLiteral(
        "INSERT INTO series_second (series_id, test, second, download, upload, sent,"
        " loss_percent, from_node, latency_median_ms, latency_p95_ms, probe_loss_percent,"
        " flow_rtt_ms, ended_ns, other_download, other_upload)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (int index = 0; index < kResultCount; ++index) {
        const TestResult& result = record.results[index];
        const UploadDeliveryRecord& delivery = record.deliveries[index];
        const LatencyRecord& latency = result.latency;
        for (const QVariant& value :
             {Text(id), QVariant(index), Text(result.name), QVariant(result.max),
              Average(result.download), Average(result.upload),
              QVariant(static_cast<int>(result.download.size())),
              QVariant(static_cast<int>(result.upload.size())),
              QVariant(static_cast<int>(delivery.sentKBps.size())),
              QVariant(static_cast<int>(delivery.lossPercent.size())),
              QVariant(static_cast<int>(delivery.fromNode.size())),
              QVariant(static_cast<int>(latency.medianMs.size())),
              QVariant(static_cast<int>(latency.p95Ms.size())),
              QVariant(static_cast<int>(latency.probeLossPercent.size())),
              QVariant(static_cast<int>(latency.flowRttMs.size()))})
            test.addBindValue(value);
        if (!Exec(test, error)) {
            transaction.RollBack();
            return false;
        }
        const std::vector<int64_t>& endsNs = record.secondEndsNs[index];
        const size_t seconds = SecondsOf(result, delivery, endsNs);
        for (size_t at = 0; at < seconds; ++at) {
            const QVariant fromNode = at < delivery.fromNode.size()
                                          ? QVariant(delivery.fromNode[at] ? 1 : 0)
                                          : NullOf<int>();
            for (const QVariant& value :
                 {Text(id), QVariant(index), QVariant(static_cast<int>(at) + 1),
                  SampleAt(result.download, at), SampleAt(result.upload, at),
                  SampleAt(delivery.sentKBps, at), FigureAt(delivery.lossPercent, at), fromNode,
                  FigureAt(latency.medianMs, at), FigureAt(latency.p95Ms, at),
                  FigureAt(latency.probeLossPercent, at), FigureAt(latency.flowRttMs, at),
                  EndAt(endsNs, at), SampleAt(result.otherTraffic.download, at),
                  SampleAt(result.otherTraffic.upload, at)})
                second.addBindValue(value);
            if (!Exec(second, error)) {
                transaction.RollBack();
                return false;
            }
        }
    }
    return true;
}

HistoryStore::AddOutcome SqlHistoryStore::Add(const SeriesRecord& given, std::string* storedId,
                                              std::string* error) {
    SeriesRecord record = given;
    const std::optional<std::string> startTime = StoredTime(record.startTime);
    if (!startTime) {
        *error = "the series' start time '" + record.startTime + "' is not an ISO 8601 time";
        return AddOutcome::Failed;
    }
    record.startTime = *startTime;
    std::string id = record.id;
    if (id.empty()) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    } else if (QUuid::fromString(QString::fromStdString(id)).isNull()) {
        *error = "the series id '" + id + "' is not a UUID";
        return AddOutcome::Failed;
    }
    record.id.clear();
    const std::string fingerprint =
        record.fingerprint.empty() ? ContentFingerprint(record) : record.fingerprint;

    QSqlDatabase database = Database();
    {
        WriteTransaction transaction(database, dialect);
        if (!transaction.Begin(error))
            return AddOutcome::Failed;
        const std::optional<bool> known =
            ContainsLocked(database, "fingerprint", fingerprint, error);
        if (known && !*known &&
            InsertLocked(database, record, id, fingerprint, transaction, error) &&
            transaction.Commit(error)) {
            if (storedId)
                *storedId = id;
            return AddOutcome::Added;
        }
        if (!known)
            return AddOutcome::Failed;
    }
    // Kept already, or, on PostgreSQL, another writer stored the same
    // series a moment before: the unique fingerprint let only that one in.
    std::string ignored;
    const std::optional<bool> known =
        ContainsLocked(database, "fingerprint", fingerprint, &ignored);
    if (known && *known) {
        if (storedId)
            storedId->clear();
        return AddOutcome::AlreadyStored;
    }
    return AddOutcome::Failed;
}

std::optional<std::vector<SeriesSummary>> SqlHistoryStore::List(const HistoryFilter& filter,
                                                                std::string* error) {
    QStringList conditions;
    QVariantList values;
    if (!filter.node.empty()) {
        conditions << QStringLiteral("s.node = ?");
        values << Text(filter.node);
    }
    if (filter.since.isValid()) {
        conditions << QStringLiteral("s.start_time >= ?");
        values << filter.since.toUTC().toString(Qt::ISODate);
    }
    if (filter.until.isValid()) {
        conditions << QStringLiteral("s.start_time <= ?");
        values << filter.until.toUTC().toString(Qt::ISODate);
    }
    const QString where =
        conditions.isEmpty() ? QString()
                             : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    QSqlDatabase database = Database();
    // Two plain reads rather than one join: the series come in the order of
    // their index, with no sort of seven rows per series.
    QSqlQuery series(database);
    series.setForwardOnly(true);
    series.prepare(QStringLiteral("SELECT s.id, s.start_time, s.node, s.client, s.port,"
                                  " s.test_seconds, s.tests, s.end_reason FROM series s") +
                   where + QStringLiteral(" ORDER BY s.start_time DESC, s.id"));
    for (const QVariant& value : values)
        series.addBindValue(value);
    if (!Exec(series, error))
        return std::nullopt;
    std::vector<SeriesSummary> summaries;
    std::unordered_map<QString, size_t> indexOfId;
    while (series.next()) {
        SeriesSummary summary;
        const QString id = series.value(0).toString();
        summary.id = id.toStdString();
        summary.startTime = series.value(1).toString().toStdString();
        summary.node = series.value(2).toString().toStdString();
        summary.client = series.value(3).toString().toStdString();
        summary.port = static_cast<uint16_t>(series.value(4).toUInt());
        summary.testSeconds = static_cast<uint16_t>(series.value(5).toUInt());
        summary.tests = TestsFromText(series.value(6).toString());
        SeriesEndFromName(series.value(7).toString().toStdString(), &summary.end);
        indexOfId.emplace(id, summaries.size());
        summaries.push_back(std::move(summary));
    }

    QSqlQuery tests(database);
    tests.setForwardOnly(true);
    tests.prepare(QStringLiteral("SELECT t.series_id, t.test, t.average_download, t.average_upload"
                                 " FROM series_test t JOIN series s ON s.id = t.series_id") +
                  (where.isEmpty() ? QStringLiteral(" WHERE") : where + QStringLiteral(" AND")) +
                  QStringLiteral(" t.test > 0"));
    for (const QVariant& value : values)
        tests.addBindValue(value);
    if (!Exec(tests, error))
        return std::nullopt;
    while (tests.next()) {
        // A series stored between the two reads is not in the list.
        const auto found = indexOfId.find(tests.value(0).toString());
        const int index = tests.value(1).toInt();
        if (found == indexOfId.end() || index < 0 || index >= kResultCount)
            continue;
        SeriesSummary& summary = summaries[found->second];
        summary.averageDownload[index] = OptionalDouble(tests.value(2));
        summary.averageUpload[index] = OptionalDouble(tests.value(3));
    }
    return summaries;
}

std::optional<SeriesRecord> SqlHistoryStore::Load(const std::string& id, std::string* error) {
    error->clear();
    QSqlDatabase database = Database();
    QSqlQuery series(database);
    series.setForwardOnly(true);
    series.prepare(QStringLiteral(
        "SELECT start_time, node, client, port, test_seconds, tests, end_reason,"
        " capture_interface, capture_drops, program_version, idle_median_ms, idle_p95_ms,"
        " fingerprint FROM series WHERE id = ?"));
    series.addBindValue(Text(id));
    if (!Exec(series, error) || !series.next())
        return std::nullopt;
    SeriesRecord record;
    record.id = id;
    record.startTime = series.value(0).toString().toStdString();
    record.node = series.value(1).toString().toStdString();
    record.client = series.value(2).toString().toStdString();
    record.port = static_cast<uint16_t>(series.value(3).toUInt());
    record.testSeconds = static_cast<uint16_t>(series.value(4).toUInt());
    record.tests = TestsFromText(series.value(5).toString());
    SeriesEndFromName(series.value(6).toString().toStdString(), &record.end);
    record.captureInterface = series.value(7).toString().toStdString();
    record.captureDrops = static_cast<uint64_t>(series.value(8).toLongLong());
    record.programVersion = series.value(9).toString().toStdString();
    record.idleLatency.medianMs = OptionalFloat(series.value(10));
    record.idleLatency.p95Ms = OptionalFloat(series.value(11));
    record.fingerprint = series.value(12).toString().toStdString();

    // How many seconds each list of each test holds.
    std::map<int, std::array<int, 9>> counts;
    QSqlQuery tests(database);
    tests.setForwardOnly(true);
    tests.prepare(QStringLiteral(
        "SELECT test, name, max_sample, download_seconds, upload_seconds, sent_seconds,"
        " loss_seconds, from_node_seconds, median_seconds, p95_seconds, probe_loss_seconds,"
        " flow_rtt_seconds FROM series_test WHERE series_id = ?"));
    tests.addBindValue(Text(id));
    if (!Exec(tests, error))
        return std::nullopt;
    while (tests.next()) {
        const int index = tests.value(0).toInt();
        if (index < 0 || index >= kResultCount)
            continue;
        record.results[index].name = tests.value(1).toString().toStdString();
        record.results[index].max = tests.value(2).toInt();
        for (int list = 0; list < 9; ++list)
            counts[index][list] = tests.value(3 + list).toInt();
    }

    QSqlQuery seconds(database);
    seconds.setForwardOnly(true);
    seconds.prepare(
        QStringLiteral("SELECT test, second, download, upload, sent, loss_percent, from_node,"
                       " latency_median_ms, latency_p95_ms, probe_loss_percent, flow_rtt_ms,"
                       " ended_ns, other_download, other_upload FROM series_second"
                       " WHERE series_id = ? ORDER BY test, second"));
    seconds.addBindValue(Text(id));
    if (!Exec(seconds, error))
        return std::nullopt;
    while (seconds.next()) {
        const int index = seconds.value(0).toInt();
        const int at = seconds.value(1).toInt() - 1;
        if (index < 0 || index >= kResultCount || at < 0)
            continue;
        const std::array<int, 9>& count = counts[index];
        TestResult& result = record.results[index];
        UploadDeliveryRecord& delivery = record.deliveries[index];
        LatencyRecord& latency = result.latency;
        // Rows come in order of their second, so each list grows by one.
        if (at < count[0])
            result.download.push_back(seconds.value(2).toInt());
        if (at < count[1])
            result.upload.push_back(seconds.value(3).toInt());
        if (at < count[2])
            delivery.sentKBps.push_back(seconds.value(4).toInt());
        if (at < count[3])
            delivery.lossPercent.push_back(StoredLoss(seconds.value(5)));
        if (at < count[4])
            delivery.fromNode.push_back(seconds.value(6).toInt() != 0);
        if (at < count[5])
            latency.medianMs.push_back(OptionalFloat(seconds.value(7)));
        if (at < count[6])
            latency.p95Ms.push_back(OptionalFloat(seconds.value(8)));
        if (at < count[7])
            latency.probeLossPercent.push_back(OptionalFloat(seconds.value(9)));
        if (at < count[8])
            latency.flowRttMs.push_back(OptionalFloat(seconds.value(10)));
        // Kept from the first program that stored them; none before.
        if (!seconds.value(11).isNull())
            record.secondEndsNs[index].push_back(seconds.value(11).toLongLong());
        // Every recorded second has both figures since they were kept; the
        // seconds stored before have neither.
        if (!seconds.value(12).isNull())
            result.otherTraffic.download.push_back(seconds.value(12).toInt());
        if (!seconds.value(13).isNull())
            result.otherTraffic.upload.push_back(seconds.value(13).toInt());
    }
    return record;
}

bool SqlHistoryStore::Remove(const std::vector<std::string>& ids, std::string* error) {
    QSqlDatabase database = Database();
    WriteTransaction transaction(database, dialect);
    if (!transaction.Begin(error))
        return false;
    for (const std::string& id : ids) {
        const std::optional<bool> known = ContainsLocked(database, "id", id, error);
        if (!known)
            return false;
        if (!*known) {
            *error = "no series with the id '" + id + "' in the history";
            return false;
        }
        // Children first: SQLite enforces the keys only where it is asked to.
        for (const char* statement :
             {"DELETE FROM series_second WHERE series_id = ?",
              "DELETE FROM series_test WHERE series_id = ?", "DELETE FROM series WHERE id = ?"}) {
            QSqlQuery remove(database);
            remove.prepare(QString::fromLatin1(statement));
            remove.addBindValue(Text(id));
            if (!Exec(remove, error)) {
                transaction.RollBack();
                return false;
            }
        }
    }
    return transaction.Commit(error);
}
