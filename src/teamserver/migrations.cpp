/*
 * Brings a database up to the newest schema by walking a table of numbered statement lists. Each
 * number gets its own transaction, in which Migrate takes the migration lock, looks the number up
 * in schema_migrations, and runs and records the statements if it is absent. A failing step rolls
 * back and stops the walk, so later numbers never run on top of an incomplete one.
 */
#include "teamserver/migrations.h"

#include <array>
#include <string>

#include "core/clock.h"

namespace qb::teamserver {

namespace {

struct Migration {
  int version;
  // Run in array order, so a table must come after those it references. A null ends the list
  // early.
  std::array<const char*, 8> statements;
};

// Times are Unix microseconds. An organisation's change_seq numbers its
// changes; last_change_at keeps change times strictly increasing with it.
// changes holds one row per change, so (org, path, version) and (org, seq)
// can never repeat, whichever process wrote them.
const Migration kMigrations[] = {
    {1,
     {"CREATE TABLE orgs (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
      " change_seq BIGINT NOT NULL DEFAULT 0, last_change_at BIGINT NOT NULL DEFAULT 0,"
      " created_at BIGINT NOT NULL)",
      "CREATE TABLE users (id TEXT PRIMARY KEY, org_id TEXT NOT NULL REFERENCES orgs(id),"
      " email TEXT NOT NULL UNIQUE, name TEXT, role TEXT NOT NULL CHECK (role IN ('admin', 'member')),"
      " auth_provider TEXT, created_at BIGINT NOT NULL)",
      "CREATE TABLE tokens (id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),"
      " token_hash TEXT NOT NULL UNIQUE, created_at BIGINT NOT NULL, revoked_at BIGINT)",
      "CREATE TABLE files (org_id TEXT NOT NULL REFERENCES orgs(id), path TEXT NOT NULL,"
      " content TEXT NOT NULL, sha256 TEXT NOT NULL, version BIGINT NOT NULL CHECK (version > 0),"
      " tool TEXT NOT NULL, category TEXT NOT NULL, name TEXT NOT NULL,"
      " deleted INTEGER NOT NULL DEFAULT 0 CHECK (deleted IN (0, 1)),"
      " change_seq BIGINT NOT NULL, updated_at BIGINT NOT NULL,"
      " PRIMARY KEY (org_id, path), UNIQUE (org_id, change_seq))",
      "CREATE INDEX files_feed ON files (org_id, updated_at)",
      "CREATE TABLE changes (org_id TEXT NOT NULL REFERENCES orgs(id), change_seq BIGINT NOT NULL,"
      " path TEXT NOT NULL, version BIGINT NOT NULL, deleted INTEGER NOT NULL, changed_at BIGINT NOT NULL,"
      " PRIMARY KEY (org_id, change_seq), UNIQUE (org_id, path, version))",
      nullptr}},
};

}  // namespace

// Holds one lease throughout, because the lock, the check and the statements must share a
// connection to share a transaction.
Result<int> Migrate(Database& db) {
  auto conn = db.Acquire();
  if (!conn) return Fail(conn.error());
  int reached = 0;
  for (const Migration& m : kMigrations) {
    if (auto b = (*conn)->Begin(); !b) return Wrap("migrate", b.error());
    auto step = [&]() -> Status {
      // Must come before the lookup below: a process that waited here then sees what the other one
      // recorded and skips it, instead of creating the same tables twice.
      if (auto l = (*conn)->LockForMigrations(); !l) return l;
      auto t = (*conn)->Query(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
      if (!t) return Fail(t.error());
      auto seen = (*conn)->Query("SELECT 1 FROM schema_migrations WHERE version = $1", {int64_t{m.version}});
      if (!seen) return Fail(seen.error());
      if (!seen->empty()) return {};
      for (const char* sql : m.statements) {
        if (!sql) break;
        auto r = (*conn)->Query(sql);
        if (!r) return Fail(r.error());
      }
      // Written in the same transaction as the schema statements, so a number is recorded exactly
      // when its tables exist.
      auto rec = (*conn)->Query("INSERT INTO schema_migrations (version, applied_at) VALUES ($1, $2)",
                                {int64_t{m.version}, UnixNow()});
      if (!rec) return Fail(rec.error());
      return {};
    };
    if (auto s = step(); !s) {
      (*conn)->Rollback();
      return Wrap("migration " + std::to_string(m.version), s.error());
    }
    if (auto c = (*conn)->Commit(); !c) return Wrap("migration " + std::to_string(m.version), c.error());
    // Set for skipped numbers too, so a database that is already up to date still reports 1 rather
    // than 0.
    reached = m.version;
  }
  return reached;
}

}  // namespace qb::teamserver
