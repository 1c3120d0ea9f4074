/*
 * Keeps organisations, users, tokens and published files in SQL, and turns database failures into
 * StoreError kinds. Writes run through InTx, lookups through Read, each on a connection leased for
 * that call. Publish and Withdraw share one order: NextChange locks the organisation and issues a
 * number and time, the files row is written with them, and RecordChange logs the same stamp, all
 * in one transaction. Changes relies on those times never repeating within an organisation.
 */
#include "teamserver/store.h"

#include <algorithm>

#include "core/utf8.h"
#include "core/uuid.h"
#include "teamserver/migrations.h"
#include "teamserver/rfc3339.h"
#include "teamserver/team_path.h"
#include "teamserver/token.h"

namespace qb::teamserver {

namespace {

// Returns the bare unexpected, which converts to an SResult of whatever type the caller returns.
std::unexpected<StoreError> Err(StoreError::Kind k, std::string text) {
  return std::unexpected<StoreError>(StoreError{k, std::move(text)});
}
std::unexpected<StoreError> Internal(const std::string& text) { return Err(StoreError::kInternal, text); }

// Both backends deliver integers as text. NULL reads as 0; text that is not a number throws.
int64_t ToInt(const Value& v) { return v ? std::stoll(*v) : 0; }
// Merges NULL with the empty string, so columns where the difference counts are copied as a Value
// instead, as ReadUser does for name and provider.
std::string ToStr(const Value& v) { return v ? *v : std::string(); }

// ReadEntry reads by position, so this order and its indexes must change together. Pull appends
// content after these nine, at index 9.
constexpr const char* kEntryCols = "path, sha256, version, tool, category, name, updated_at, deleted, change_seq";

// Expects the kEntryCols columns starting at index at.
FileEntry ReadEntry(const Row& r, size_t at = 0) {
  FileEntry e;
  e.path = ToStr(r[at]);
  e.sha256 = ToStr(r[at + 1]);
  e.version = ToInt(r[at + 2]);
  e.tool = ToStr(r[at + 3]);
  e.category = ToStr(r[at + 4]);
  e.name = ToStr(r[at + 5]);
  e.updated_at = ToInt(r[at + 6]);
  e.deleted = ToInt(r[at + 7]) != 0;
  e.change_seq = ToInt(r[at + 8]);
  return e;
}

// Expects id, org_id, email, name, role, auth_provider in that order; FindUser and Authenticate
// both select them so, and Authenticate adds change_seq at index 6.
User ReadUser(const Row& r) {
  User u;
  u.id = ToStr(r[0]);
  u.org_id = ToStr(r[1]);
  u.email = ToStr(r[2]);
  u.name = r[3];
  u.role = ToStr(r[4]);
  u.provider = r[5];
  return u;
}

// Errors reach this layer only as text, so the wording of each backend is matched: the first is
// SQLite's, the second PostgreSQL's.
bool UniqueViolation(const std::string& err) {
  return err.find("UNIQUE constraint") != std::string::npos || err.find("duplicate key") != std::string::npos;
}

// Runs `body` in a write transaction; commits when it succeeds.
template <class T, class F>
SResult<T> InTx(Database& db, F body) {
  // The lease lasts until return, so the transaction is ended before the connection goes back to
  // the pool. The body must not call another Store method: that would wait for a second connection
  // while holding this one, and with a pool of one would wait forever.
  auto conn = db.Acquire();
  if (!conn) return Internal(conn.error());
  if (auto b = (*conn)->Begin(); !b) return Internal(b.error());
  SResult<T> r = body(**conn);
  if (!r) {
    (*conn)->Rollback();
    return r;
  }
  if (auto c = (*conn)->Commit(); !c) {
    (*conn)->Rollback();
    return Internal(c.error());
  }
  return r;
}

// Leases a connection without opening a transaction, so each statement in the body stands alone.
// The lookups here need just one.
template <class F>
auto Read(Database& db, F body) -> decltype(body(std::declval<Conn&>())) {
  auto conn = db.Acquire();
  if (!conn) return Internal(conn.error());
  return body(**conn);
}

// The next change number and time of an organisation; holds its row lock
// until the transaction ends.
struct Stamp {
  // A column value and not a sequence, so a rollback takes the increment back and leaves no gap.
  int64_t seq;
  // Unix microseconds; may run ahead of the clock when changes come faster than it ticks or after
  // it was set back.
  int64_t at;
};
// Takes the current time unless that would not move forward. With last_change_at 1000, a clock at
// 1200 gives 1200, while a clock at 990 gives 1001.
SResult<Stamp> NextChange(Conn& c, const std::string& org_id) {
  auto r = c.Query(
      "UPDATE orgs SET change_seq = change_seq + 1,"
      " last_change_at = CASE WHEN last_change_at >= $2 THEN last_change_at + 1 ELSE $2 END"
      " WHERE id = $1 RETURNING change_seq, last_change_at",
      {org_id, NowMicros()});
  if (!r) return Internal(r.error());
  // No row updated means that the id is unknown.
  if (r->empty()) return Err(StoreError::kNotFound, "organisation not found");
  return Stamp{ToInt((*r)[0][0]), ToInt((*r)[0][1])};
}

// Appends to the log within the caller's transaction. The table's unique keys refuse a repeated
// number or version, and that failure undoes the whole change.
SResult<void> RecordChange(Conn& c, const std::string& org_id, const Stamp& s, const FileEntry& e) {
  auto r = c.Query(
      "INSERT INTO changes (org_id, change_seq, path, version, deleted, changed_at) VALUES ($1, $2, $3, $4, $5, $6)",
      {org_id, s.seq, e.path, e.version, int64_t{e.deleted ? 1 : 0}, s.at});
  if (!r) return Internal(r.error());
  return {};
}

}  // namespace

// Migrates before the Store exists, so no method can meet an old schema.
SResult<std::unique_ptr<Store>> Store::Open(const std::string& target, size_t max_conns) {
  auto db = OpenDatabase(target, max_conns);
  if (!db) return Internal(db.error());
  auto m = Migrate(**db);
  if (!m) return Internal(m.error());
  return std::make_unique<Store>(std::move(*db));
}

// Leaves the duplicate check to the UNIQUE constraint: looking first would let two processes both
// find the name free.
SResult<Org> Store::CreateOrg(const std::string& name) {
  if (name.empty() || !ValidUtf8(name)) return Err(StoreError::kInvalid, "organisation name is empty");
  Org org{NewUuid(), name};
  return InTx<Org>(*db_, [&](Conn& c) -> SResult<Org> {
    auto r = c.Query("INSERT INTO orgs (id, name, created_at) VALUES ($1, $2, $3)", {org.id, name, NowMicros()});
    if (!r) {
      if (UniqueViolation(r.error())) return Err(StoreError::kConflict, "organisation already exists: " + name);
      return Internal(r.error());
    }
    return org;
  });
}

SResult<Org> Store::FindOrg(const std::string& name) {
  return Read(*db_, [&](Conn& c) -> SResult<Org> {
    // An empty name asks for the sole organisation. Two rows are enough to tell one from several,
    // so no more are fetched.
    auto r = name.empty() ? c.Query("SELECT id, name FROM orgs ORDER BY name LIMIT 2")
                          : c.Query("SELECT id, name FROM orgs WHERE name = $1", {name});
    if (!r) return Internal(r.error());
    if (r->empty()) return Err(StoreError::kNotFound, name.empty() ? "no organisation yet (run init)" : "organisation not found: " + name);
    if (r->size() > 1) return Err(StoreError::kInvalid, "several organisations: name one with --org");
    return Org{ToStr((*r)[0][0]), ToStr((*r)[0][1])};
  });
}

// The e-mail column is unique over the whole table, so an address used in one organisation is a
// conflict in another as well. An unknown org_id breaks the foreign key and comes back as
// kInternal.
SResult<User> Store::AddUser(const std::string& org_id, const std::string& email,
                             const std::optional<std::string>& name, const std::string& role,
                             const std::optional<std::string>& provider) {
  if (email.empty() || email.find('@') == std::string::npos || !ValidUtf8(email))
    return Err(StoreError::kInvalid, "invalid e-mail address");
  if (role != "admin" && role != "member") return Err(StoreError::kInvalid, "role must be admin or member");
  if ((name && !ValidUtf8(*name)) || (provider && !ValidUtf8(*provider)))
    return Err(StoreError::kInvalid, "name is not valid UTF-8");
  User u{NewUuid(), org_id, email, name, role, provider};
  return InTx<User>(*db_, [&](Conn& c) -> SResult<User> {
    auto r = c.Query(
        "INSERT INTO users (id, org_id, email, name, role, auth_provider, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {u.id, org_id, email, name ? Param(*name) : Param(), role, provider ? Param(*provider) : Param(),
         NowMicros()});
    if (!r) {
      if (UniqueViolation(r.error())) return Err(StoreError::kConflict, "user already exists: " + email);
      return Internal(r.error());
    }
    return u;
  });
}

SResult<User> Store::FindUser(const std::string& org_id, const std::string& email) {
  return Read(*db_, [&](Conn& c) -> SResult<User> {
    auto r = c.Query(
        "SELECT id, org_id, email, name, role, auth_provider FROM users WHERE org_id = $1 AND email = $2",
        {org_id, email});
    if (!r) return Internal(r.error());
    if (r->empty()) return Err(StoreError::kNotFound, "user not found: " + email);
    return ReadUser((*r)[0]);
  });
}

// Stores only the hash. The token itself exists just in the returned value and cannot be read back
// later, so the caller must pass it on.
SResult<IssuedToken> Store::CreateToken(const std::string& user_id) {
  IssuedToken t{NewUuid(), NewToken()};
  return InTx<IssuedToken>(*db_, [&](Conn& c) -> SResult<IssuedToken> {
    auto r = c.Query("INSERT INTO tokens (id, user_id, token_hash, created_at) VALUES ($1, $2, $3, $4)",
                     {t.id, user_id, TokenHash(t.token), NowMicros()});
    if (!r) return Internal(r.error());
    return t;
  });
}

// The subquery limits the update to tokens of this organisation's users. RETURNING shows whether a
// row matched; an unknown token, a foreign one and one already revoked give the same error.
SResult<void> Store::RevokeToken(const std::string& org_id, const std::string& token_id) {
  return InTx<void>(*db_, [&](Conn& c) -> SResult<void> {
    auto r = c.Query(
        "UPDATE tokens SET revoked_at = $3 WHERE id = $2 AND revoked_at IS NULL"
        " AND user_id IN (SELECT id FROM users WHERE org_id = $1) RETURNING id",
        {org_id, token_id, NowMicros()});
    if (!r) return Internal(r.error());
    if (r->empty()) return Err(StoreError::kNotFound, "token not found or already revoked: " + token_id);
    return {};
  });
}

// An unknown or revoked token is a success holding an empty optional; an error means the lookup
// itself failed. Callers must tell the two apart.
SResult<std::optional<Principal>> Store::Authenticate(const std::string& token) {
  return Read(*db_, [&](Conn& c) -> SResult<std::optional<Principal>> {
    // Also fetches the organisation's change number, saving a second query to learn whether
    // anything has changed.
    auto r = c.Query(
        "SELECT u.id, u.org_id, u.email, u.name, u.role, u.auth_provider, o.change_seq"
        " FROM tokens t JOIN users u ON u.id = t.user_id JOIN orgs o ON o.id = u.org_id"
        " WHERE t.token_hash = $1 AND t.revoked_at IS NULL",
        {TokenHash(token)});
    if (!r) return Internal(r.error());
    if (r->empty()) return std::optional<Principal>();
    return std::optional<Principal>(Principal{ReadUser((*r)[0]), ToInt((*r)[0][6])});
  });
}

// Checks and hashes the input before the transaction, so the organisation's lock is not held
// meanwhile. Returns the entry and whether a new version was made.
SResult<Published> Store::Publish(const std::string& org_id, const PublishInput& in) {
  auto info = CheckTeamPath(in.path);
  if (!info) return Err(StoreError::kInvalid, info.error());
  // Empty means not given; the value derived from the path is used then.
  if (!in.tool.empty() && !IsKnownTool(in.tool)) return Err(StoreError::kInvalid, "unknown tool: " + in.tool);
  if (!in.category.empty() && !IsKnownCategory(in.category))
    return Err(StoreError::kInvalid, "unknown category: " + in.category);
  if (in.content.size() > kMaxContentBytes) return Err(StoreError::kInvalid, "content is too large");
  // PostgreSQL parameters are passed as terminated strings, so a NUL byte would cut the content
  // short there.
  if (!ValidUtf8(in.content) || in.content.find('\0') != std::string::npos)
    return Err(StoreError::kInvalid, "content must be UTF-8 text without NUL bytes");
  // The limit counts bytes, not characters.
  if (!ValidUtf8(in.name) || in.name.size() > 256) return Err(StoreError::kInvalid, "invalid name");
  FileEntry e;
  e.path = in.path;
  e.sha256 = Sha256Hex(in.content);
  e.tool = in.tool.empty() ? info->tool : in.tool;
  e.category = in.category.empty() ? info->category : in.category;
  e.name = in.name.empty() ? info->name : in.name;
  auto done = InTx<Published>(*db_, [&](Conn& c) -> SResult<Published> {
    // With the lock held, no other publisher of this organisation can change the file between the
    // comparison and the write below.
    auto stamp = NextChange(c, org_id);  // the organisation's lock, first
    if (!stamp) return std::unexpected(stamp.error());
    auto cur = c.Query(std::string("SELECT ") + kEntryCols + " FROM files WHERE org_id = $1 AND path = $2",
                       {org_id, e.path});
    if (!cur) return Internal(cur.error());
    if (!cur->empty()) {
      FileEntry old = ReadEntry((*cur)[0]);
      // A withdrawn file never counts as unchanged, so publishing the same content again brings it
      // back.
      if (!old.deleted && old.sha256 == e.sha256 && old.tool == e.tool && old.category == e.category &&
          old.name == e.name)
        return Err(StoreError::kConflict, "unchanged");  // rolled back; see below
    }
    // A new path starts at version 1; an existing row goes on from its own number, even after a
    // withdrawal: publish 1, withdraw 2, publish again 3. Starting over would repeat a version in
    // changes, which its unique key forbids.
    auto r = c.Query(
        "INSERT INTO files (org_id, path, content, sha256, version, tool, category, name, deleted, change_seq,"
        " updated_at) VALUES ($1, $2, $3, $4, 1, $5, $6, $7, 0, $8, $9)"
        " ON CONFLICT (org_id, path) DO UPDATE SET content = excluded.content, sha256 = excluded.sha256,"
        " version = files.version + 1, tool = excluded.tool, category = excluded.category, name = excluded.name,"
        " deleted = 0, change_seq = excluded.change_seq, updated_at = excluded.updated_at RETURNING version",
        {org_id, e.path, in.content, e.sha256, e.tool, e.category, e.name, stamp->seq, stamp->at});
    if (!r) return Internal(r.error());
    // The version is known only after the upsert, and RecordChange needs it.
    e.version = ToInt((*r)[0][0]);
    e.updated_at = stamp->at;
    e.change_seq = stamp->seq;
    if (auto rc = RecordChange(c, org_id, *stamp, e); !rc) return std::unexpected(rc.error());
    return Published{e, true};
  });
  // The pair of kind and text marks the unchanged case. Reporting it as an error made InTx roll
  // back, so the number taken by NextChange is not used up.
  if (done || done.error().kind != StoreError::kConflict || done.error().text != "unchanged") return done;
  // Publishing what is already there is not a change: no new version.
  auto cur = Pull(org_id, e.path);
  if (!cur) return std::unexpected(cur.error());
  // Possible when the file is withdrawn between the rollback and this read.
  if (!*cur) return Err(StoreError::kNotFound, "file not found: " + e.path);
  return Published{(*cur)->entry, false};
}

// Keeps the row as a marker so that Changes can report the removal; the content is emptied, while
// the hash of the last content stays.
SResult<FileEntry> Store::Withdraw(const std::string& org_id, const std::string& path) {
  return InTx<FileEntry>(*db_, [&](Conn& c) -> SResult<FileEntry> {
    auto stamp = NextChange(c, org_id);
    if (!stamp) return std::unexpected(stamp.error());
    // RETURNING gives the row as updated, so the entry logged and returned has deleted set and the
    // raised version.
    auto r = c.Query(std::string("UPDATE files SET deleted = 1, content = '', version = version + 1,"
                                 " change_seq = $3, updated_at = $4 WHERE org_id = $1 AND path = $2"
                                 " AND deleted = 0 RETURNING ") +
                         kEntryCols,
                     {org_id, path, stamp->seq, stamp->at});
    if (!r) return Internal(r.error());
    // Also the answer for a file already withdrawn. The rollback gives the change number back.
    if (r->empty()) return Err(StoreError::kNotFound, "file not found: " + path);
    FileEntry e = ReadEntry((*r)[0]);
    if (auto rc = RecordChange(c, org_id, *stamp, e); !rc) return std::unexpected(rc.error());
    return e;
  });
}

// Returns the current state of each file changed after since, withdrawn ones included, not the
// log: a file changed three times appears once. The bound is exclusive, so with files at 1000,
// 1001 and 1200, since 1001 gives just the last. Nothing is missed, because no two changes of an
// organisation share a time.
SResult<std::vector<FileEntry>> Store::Changes(const std::string& org_id, int64_t since) {
  return Read(*db_, [&](Conn& c) -> SResult<std::vector<FileEntry>> {
    auto r = c.Query(std::string("SELECT ") + kEntryCols +
                         " FROM files WHERE org_id = $1 AND updated_at > $2 ORDER BY change_seq",
                     {org_id, since});
    if (!r) return Internal(r.error());
    std::vector<FileEntry> out;
    out.reserve(r->size());
    for (const Row& row : *r) out.push_back(ReadEntry(row));
    return out;
  });
}

SResult<std::vector<FileEntry>> Store::Files(const std::string& org_id, bool with_deleted) {
  return Read(*db_, [&](Conn& c) -> SResult<std::vector<FileEntry>> {
    auto r = c.Query(std::string("SELECT ") + kEntryCols + " FROM files WHERE org_id = $1" +
                         (with_deleted ? "" : " AND deleted = 0"),
                     {org_id});
    if (!r) return Internal(r.error());
    std::vector<FileEntry> out;
    for (const Row& row : *r) out.push_back(ReadEntry(row));
    // Byte order, the same whatever collation the database was made with.
    std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    return out;
  });
}

// A missing or withdrawn file is an empty optional, not an error.
SResult<std::optional<FileBody>> Store::Pull(const std::string& org_id, const std::string& path) {
  return Read(*db_, [&](Conn& c) -> SResult<std::optional<FileBody>> {
    auto r = c.Query(std::string("SELECT ") + kEntryCols +
                         ", content FROM files WHERE org_id = $1 AND path = $2 AND deleted = 0",
                     {org_id, path});
    if (!r) return Internal(r.error());
    if (r->empty()) return std::optional<FileBody>();
    return std::optional<FileBody>(FileBody{ReadEntry((*r)[0]), ToStr((*r)[0][9])});
  });
}

}  // namespace qb::teamserver
