#include "PostgresCluster.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <algorithm>

namespace {

constexpr const char* kUser = "velthar_test";
constexpr const char* kPassword = "throwaway-cluster-secret";

// The newest /usr/lib/postgresql/N/bin holding initdb.
std::string FindBinFolder() {
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList entries = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(entries.begin(), entries.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : entries) {
        const QString bin = versions.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")) &&
            QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin.toStdString();
    }
    return std::string();
}

}  // namespace

std::unique_ptr<PostgresCluster> PostgresCluster::Start(std::string* why) {
    std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
    cluster->binFolder = FindBinFolder();
    if (cluster->binFolder.empty()) {
        *why =
            "PostgreSQL is not installed (Debian: postgresql): no initdb and pg_ctl in "
            "/usr/lib/postgresql/*/bin";
        return nullptr;
    }
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *why = "Qt has no PostgreSQL driver (Debian: libqt6sql6-psql)";
        return nullptr;
    }
    if (!cluster->folder.isValid()) {
        *why = "no temporary folder";
        return nullptr;
    }
    // initdb refuses to run as root: the cluster belongs to "nobody", who
    // must be able to enter the folder and write in it.
    if (::geteuid() == 0 &&
        ::chown(cluster->folder.path().toLocal8Bit().constData(), 65534, 65534) != 0) {
        *why = "cannot hand the cluster's folder to nobody";
        return nullptr;
    }
    const QString base = cluster->folder.path();
    QFile passwordFile(base + QStringLiteral("/password"));
    if (!passwordFile.open(QIODevice::WriteOnly) || passwordFile.write(kPassword) < 0) {
        *why = "cannot write the password file";
        return nullptr;
    }
    passwordFile.close();
    passwordFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    std::string output;
    if (!cluster->RunTool(
            "initdb",
            {QStringLiteral("-D"), base + QStringLiteral("/data"), QStringLiteral("-U"),
             QString::fromLatin1(kUser), QStringLiteral("--auth=scram-sha-256"),
             QStringLiteral("--pwfile=") + passwordFile.fileName(), QStringLiteral("--no-sync"),
             QStringLiteral("--locale=C"), QStringLiteral("-E"), QStringLiteral("UTF8")},
            &output)) {
        *why = "initdb failed: " + output;
        return nullptr;
    }
    // No TCP at all: the socket in the folder is the only way in.
    const QString serverOptions = QStringLiteral("-k ") + base +
                                  QStringLiteral(" -c listen_addresses='' -c fsync=off -p 5432");
    cluster->started = true;  // from here the destructor stops whatever started
    if (!cluster->RunTool(
            "pg_ctl",
            {QStringLiteral("-D"), base + QStringLiteral("/data"), QStringLiteral("-l"),
             base + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-t"),
             QStringLiteral("120"), QStringLiteral("-o"), serverOptions, QStringLiteral("start")},
            &output)) {
        QFile log(base + QStringLiteral("/server.log"));
        log.open(QIODevice::ReadOnly);
        *why = "pg_ctl start failed: " + output + log.readAll().toStdString();
        return nullptr;
    }
    // libpq reads it: the URLs and the command lines carry no password.
    qputenv("PGPASSWORD", kPassword);
    return cluster;
}

PostgresCluster::~PostgresCluster() {
    if (started) {
        std::string output;
        RunTool(
            "pg_ctl",
            {QStringLiteral("-D"), folder.path() + QStringLiteral("/data"), QStringLiteral("-m"),
             QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
            &output);
    }
    // QTemporaryDir removes the folder, the cluster's files included.
}

bool PostgresCluster::RunTool(const std::string& tool, const QStringList& arguments,
                              std::string* output) {
    const QString program = QString::fromStdString(binFolder + "/" + tool);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.remove(QStringLiteral("PGPASSWORD"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(folder.path());
    if (::geteuid() == 0) {
        QStringList asNobody{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                             QStringLiteral("--clear-groups"), program};
        asNobody << arguments;
        process.start(QStringLiteral("setpriv"), asNobody);
    } else {
        process.start(program, arguments);
    }
    const bool finished = process.waitForFinished(180000);
    *output = process.readAll().toStdString();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::string PostgresCluster::Url(const std::string& database) const {
    return std::string("postgresql://") + kUser + "@/" + database +
           "?host=" + folder.path().toStdString() + "&port=5432";
}

std::string PostgresCluster::NewDatabase(std::string* error) {
    const std::string name = "history_" + std::to_string(++databases);
    const QString connection = QStringLiteral("velthar-test-admin-%1").arg(databases);
    bool made = false;
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
        admin.setHostName(folder.path());
        admin.setPort(5432);
        admin.setUserName(QString::fromLatin1(kUser));
        admin.setDatabaseName(QStringLiteral("postgres"));
        if (!admin.open()) {
            *error = admin.lastError().text().toStdString();
        } else {
            // The name is this function's own counter, never outside text.
            QSqlQuery create(admin);
            made = create.exec(QStringLiteral("CREATE DATABASE ") + QString::fromStdString(name));
            if (!made)
                *error = create.lastError().text().toStdString();
        }
        admin.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return made ? Url(name) : std::string();
}
