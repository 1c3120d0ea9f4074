/*
 * Hands out connections from a bounded pool and picks the backend from the form of the target.
 * Acquire reuses an idle connection, opens one while below the limit, or waits; the lease's
 * destructor gives the connection back through Release, which wakes one waiter.
 */
#include "teamserver/db.h"

namespace qb::teamserver {

Status Conn::Commit() {
  auto r = Query("COMMIT");
  if (!r) return Fail(r.error());
  return {};
}

void Conn::Rollback() { (void)Query("ROLLBACK"); }

// A moved-from lease holds a null connection, so only the last owner returns it.
Database::Lease::~Lease() {
  if (conn_) db_->Release(std::move(conn_));
}

Result<Database::Lease> Database::Acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_conns_; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // Claims the slot before unlocking, so a slow connect neither blocks the pool nor lets it exceed
  // the limit; a failed one gives the slot back.
  ++open_;
  lock.unlock();
  auto c = Connect();
  if (!c) {
    std::lock_guard relock(mu_);
    --open_;
    cv_.notify_one();
    return Fail(c.error());
  }
  return Lease(this, std::move(*c));
}

void Database::Release(std::unique_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

bool IsPostgresTarget(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& target, size_t max_conns) {
  if (IsPostgresTarget(target)) return OpenPostgres(target, max_conns);
  return OpenSqlite(target, max_conns);
}

}  // namespace qb::teamserver
