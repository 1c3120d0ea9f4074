// PostgreSQL backend through libpq: text-format parameters, one connection
// per lease. Several server processes may share one database; everything
// that must be unique is decided inside its transactions.
#include <libpq-fe.h>

#include "teamserver/db.h"

namespace qb::teamserver {

namespace {

// libpq ends its messages with a newline, which would break up the errors built from them:
// "timeout\n" becomes "timeout".
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  // Sends the statement with its $n placeholders unchanged, since PostgreSQL reads them natively.
  // A connection found broken is reset first, so a pooled one can outlive a server restart.
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params) override {
    if (PQstatus(c_) != CONNECTION_OK) PQreset(c_);
    // Sized once and never grown: values points into these strings, and a reallocation would leave
    // the pointers dangling. A NULL parameter keeps its null pointer.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (std::holds_alternative<int64_t>(params[i])) {
        texts[i] = std::to_string(std::get<int64_t>(params[i]));
        values[i] = texts[i].c_str();
      } else if (std::holds_alternative<std::string>(params[i])) {
        values[i] = std::get<std::string>(params[i]).c_str();
      }
    }
    // libpq needs a terminated string, which a string_view does not promise.
    std::string text(sql);
    PGresult* res = PQexecParams(c_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    // A null result counts as a fatal error here, so it takes the failure path too.
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string err = "postgres: " + Trimmed(PQresultErrorMessage(res));
      PQclear(res);
      return Fail(err);
    }
    std::vector<Row> rows;
    int n = PQntuples(res), cols = PQnfields(res);
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      Row row;
      row.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        // PQgetvalue gives an empty string for NULL, so the null test is what keeps the two apart.
        if (PQgetisnull(res, r, c)) row.emplace_back(std::nullopt);
        else row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
      rows.push_back(std::move(row));
    }
    // Every value has been copied into rows by now; the result's memory ends here.
    PQclear(res);
    return rows;
  }

  Status Begin() override {
    auto r = Query("BEGIN", {});
    if (!r) return Fail(r.error());
    return {};
  }
  Status LockForMigrations() override {
    // The server frees this lock when the transaction ends, by commit or rollback. All processes
    // must use the same number, or they would not exclude each other.
    auto r = Query("SELECT pg_advisory_xact_lock(7267417)", {});
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  PGconn* c_;
};

class PgDatabase : public Database {
 public:
  PgDatabase(std::string conninfo, size_t max_conns) : Database(max_conns), conninfo_(std::move(conninfo)) {}
  std::string_view Backend() const override { return "postgresql"; }

 protected:
  Result<std::unique_ptr<Conn>> Connect() override {
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      // The message belongs to the connection object, so it is copied before PQfinish, which is
      // needed even after a failed connect.
      std::string err = Trimmed(PQerrorMessage(c));
      PQfinish(c);
      return Fail("connect to postgresql: " + err);
    }
    auto conn = std::make_unique<PgConn>(c);
    // Silences notices such as the one CREATE TABLE IF NOT EXISTS raises for an existing table. If
    // this fails, conn closes the connection.
    auto r = conn->Query("SET client_min_messages = warning", {});
    if (!r) return Fail(r.error());
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::string conninfo_;
};

}  // namespace

Result<std::unique_ptr<Database>> OpenPostgres(const std::string& conninfo, size_t max_conns) {
  auto db = std::make_unique<PgDatabase>(conninfo, max_conns);
  // Connects once so that a bad target fails at opening. The probe is destroyed on return and
  // leaves its connection idle in the pool for the first caller.
  auto probe = db->Acquire();
  if (!probe) return Fail(probe.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace qb::teamserver
