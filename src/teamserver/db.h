// The one storage interface of the team server: parameterised SQL over a
// small pool of connections, with an SQLite file or a PostgreSQL server
// behind it. Statements are written once, with $1..$n placeholders; each
// backend adapts them. Values cross as NULL, 64-bit integers or text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace qb::teamserver {

using Param = std::variant<std::monostate, int64_t, std::string>;
using Value = std::optional<std::string>;  // nullopt is SQL NULL
using Row = std::vector<Value>;

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs one statement; rows of a SELECT or a RETURNING clause come back.
  virtual Result<std::vector<Row>> Query(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // Starts a transaction that may write: SQLite takes its write lock at once
  // so that two writers never deadlock on lock upgrade.
  virtual Status Begin() = 0;
  // Serialises schema migrations of every process on this database for the
  // rest of the current transaction.
  virtual Status LockForMigrations() = 0;
  Status Commit();
  void Rollback();
};

class Database {
 public:
  virtual ~Database() = default;

  // A connection for the caller alone until the lease ends.
  class Lease {
   public:
    Lease(Database* db, std::unique_ptr<Conn> c) : db_(db), conn_(std::move(c)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    Database* db_;
    std::unique_ptr<Conn> conn_;
  };

  Result<Lease> Acquire();
  virtual std::string_view Backend() const = 0;

 protected:
  explicit Database(size_t max_conns) : max_conns_(max_conns) {}
  virtual Result<std::unique_ptr<Conn>> Connect() = 0;

 private:
  void Release(std::unique_ptr<Conn> c);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  size_t max_conns_;
};

// "postgresql://..." or "postgres://..." opens PostgreSQL through libpq;
// anything else is the path of an SQLite file (created if missing, WAL).
Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target, size_t max_conns = 16);
bool IsPostgresTarget(std::string_view target);

// Backends.
Result<std::unique_ptr<Database>> OpenSqlite(const std::string& path, size_t max_conns);
Result<std::unique_ptr<Database>> OpenPostgres(const std::string& conninfo, size_t max_conns);

}  // namespace qb::teamserver
