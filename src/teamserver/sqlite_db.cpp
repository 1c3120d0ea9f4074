// SQLite backend: one file in WAL mode, so readers on their own connections
// never wait for the single writer.
#include <sqlite3.h>

#include "teamserver/db.h"

namespace qb::teamserver {

namespace {

// "$3" becomes "?3": SQLite's numbered parameters.
std::string Adapt(std::string_view sql) {
  // Every dollar sign is replaced, even inside a literal, so text belongs in parameters. The
  // numbers survive, which lets a statement use $2 twice or name $3 before $1.
  std::string out(sql);
  for (char& c : out)
    if (c == '$') c = '?';
  return out;
}

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  // Prepares, binds and steps one statement to its end. After a successful prepare, each way out
  // goes through done, which finalizes the statement; a failed prepare leaves none to free.
  Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params) override {
    std::string text = Adapt(sql);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, &tail) != SQLITE_OK)
      return Fail(std::string("sqlite: ") + sqlite3_errmsg(db_));
    std::vector<Row> rows;
    // Callers build the error text before this runs, so the message is read before the finalize
    // can change it.
    auto done = [&](std::optional<std::string> err) -> Result<std::vector<Row>> {
      sqlite3_finalize(st);
      if (err) return Fail(*err);
      return std::move(rows);
    };
    for (size_t i = 0; i < params.size(); ++i) {
      // SQLite counts parameters from 1, the vector from 0.
      int idx = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (std::holds_alternative<int64_t>(params[i])) {
        rc = sqlite3_bind_int64(st, idx, std::get<int64_t>(params[i]));
      } else if (std::holds_alternative<std::string>(params[i])) {
        const auto& s = std::get<std::string>(params[i]);
        // TRANSIENT makes SQLite keep its own copy, so the binding does not depend on the caller's
        // string.
        rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(st, idx);
      }
      if (rc != SQLITE_OK) return done(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      // Includes a lock still busy after the timeout set in Connect.
      if (rc != SQLITE_ROW) return done(std::string("sqlite: ") + sqlite3_errmsg(db_));
      int n = sqlite3_column_count(st);
      Row row;
      row.reserve(n);
      for (int c = 0; c < n; ++c) {
        // The type must be asked before the text, because reading the text may convert the value.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // The length is taken after the text, so it counts the converted form. Integers arrive
          // as decimal digits, as they do from PostgreSQL.
          row.emplace_back(std::string(p, sqlite3_column_bytes(st, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    return done(std::nullopt);
  }

  Status Begin() override {
    // A plain BEGIN would take the write lock only at the first write, after reads that another
    // writer may have made stale.
    auto r = Query("BEGIN IMMEDIATE", {});
    if (!r) return Fail(r.error());
    return {};
  }
  // BEGIN IMMEDIATE already holds the one write lock of the file.
  Status LockForMigrations() override { return {}; }

 private:
  sqlite3* db_;
};

class SqliteDatabase : public Database {
 public:
  SqliteDatabase(std::string path, size_t max_conns) : Database(max_conns), path_(std::move(path)) {}
  std::string_view Backend() const override { return "sqlite"; }

 protected:
  Result<std::unique_ptr<Conn>> Connect() override {
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's own locking on the connection. That holds because a lease gives it to
    // one caller at a time.
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and must be closed;
      // it is null only when memory ran out.
      std::string err = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close_v2(db);
      return Fail("open database " + path_ + ": " + err);
    }
    sqlite3_busy_timeout(db, 15000);
    auto conn = std::make_unique<SqliteConn>(db);
    // Run for every new connection: foreign_keys and synchronous are settings of the connection,
    // not of the file, and without the first the REFERENCES clauses are not enforced.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
      auto r = conn->Query(pragma, {});
      if (!r) return Fail("open database " + path_ + ": " + r.error());
    }
    return std::unique_ptr<Conn>(std::move(conn));
  }

 private:
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path, size_t max_conns) {
  auto db = std::make_unique<SqliteDatabase>(path, max_conns);
  auto probe = db->Acquire();  // fail early on a bad path
  if (!probe) return Fail(probe.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace qb::teamserver
