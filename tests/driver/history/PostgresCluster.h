// A throwaway PostgreSQL server for tests: initdb and pg_ctl of Debian's
// postgresql package make a cluster in a temporary folder of the test's
// own, listening only on a unix socket in that folder. The destructor stops
// it and removes the folder, whatever the test's outcome.
#pragma once

#include <QTemporaryDir>
#include <memory>
#include <string>

class PostgresCluster {
  public:
    // Nothing, with the reason, when the programs or Qt's driver are
    // missing or the server does not start.
    static std::unique_ptr<PostgresCluster> Start(std::string* why);
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // A new, empty database on the server, as a store URL (the password
    // comes from PGPASSWORD, which Start sets for this process).
    std::string NewDatabase(std::string* error);
    // The store URL of an existing database.
    std::string Url(const std::string& database) const;

  private:
    PostgresCluster() = default;
    // Runs one of the server's programs as the cluster's owner.
    bool RunTool(const std::string& tool, const QStringList& arguments, std::string* output);

    std::string binFolder;
    QTemporaryDir folder;
    bool started = false;
    int databases = 0;
};
