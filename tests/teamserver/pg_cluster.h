// A throw-away PostgreSQL 15 cluster for one test process: initdb in a temp
// directory, listening only on a Unix socket there, stopped and removed at
// the end. PostgreSQL refuses to run as root, so under root the cluster
// belongs to the user "nobody".
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace qb::teamserver::testing {

inline constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

class PgCluster {
 public:
  // nullptr and `error` when the cluster cannot be started.
  static std::unique_ptr<PgCluster> Start(std::string& error) {
    if (access((std::string(kPgBin) + "/initdb").c_str(), X_OK) != 0) {
      error = "PostgreSQL 15 is not installed (scripts/install-deps.sh installs postgresql-15)";
      return nullptr;
    }
    char tmpl[] = "/tmp/qb-pg-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return nullptr;
    }
    auto c = std::unique_ptr<PgCluster>(new PgCluster(tmpl));
    chmod(tmpl, 0755);
    if (getuid() == 0) {
      struct passwd* pw = getpwnam("nobody");
      if (!pw || chown(tmpl, pw->pw_uid, pw->pw_gid) != 0) {
        error = "cannot hand the cluster directory to nobody";
        return nullptr;
      }
      c->as_ = "runuser -u nobody -- ";
    }
    std::string d = c->dir_;
    if (!c->Run(std::string(kPgBin) + "/initdb -D " + d + "/data -A trust -U qb -E UTF8 --locale=C --no-sync")) {
      error = "initdb failed; see " + d + "/cmd.log";
      c->keep_ = true;
      return nullptr;
    }
    if (!c->Run(std::string(kPgBin) + "/pg_ctl -D " + d + "/data -l " + d + "/server.log -w -t 60 -o \"-k " + d +
                " -c listen_addresses='' -c fsync=off -c max_connections=200\" start")) {
      error = "pg_ctl start failed; see " + d + "/server.log";
      c->keep_ = true;
      return nullptr;
    }
    c->started_ = true;
    return c;
  }

  ~PgCluster() {
    if (started_) Run(std::string(kPgBin) + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop");
    if (!keep_) std::filesystem::remove_all(dir_);
  }

  // A connection string for database `db` (created by CreateDatabase).
  std::string Url(const std::string& db = "postgres") const { return "postgresql://qb@/" + db + "?host=" + dir_; }

  bool CreateDatabase(const std::string& db) {
    PGconn* c = PQconnectdb(Url().c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(c, ("CREATE DATABASE " + db).c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
    PQfinish(c);
    return ok;
  }

 private:
  explicit PgCluster(std::string dir) : dir_(std::move(dir)) {}
  bool Run(const std::string& cmd) {
    return std::system((as_ + cmd + " >>" + dir_ + "/cmd.log 2>&1").c_str()) == 0;
  }

  std::string dir_;
  std::string as_;
  bool started_ = false;
  bool keep_ = false;
};

}  // namespace qb::teamserver::testing
