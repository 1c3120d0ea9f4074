// Organisations, users, tokens and files of the team server, on whichever
// database backs it. Every change of a file takes its organisation's row
// lock first, so versions and change numbers are handed out once, however
// many server processes share the database.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teamserver/db.h"

namespace qb::teamserver {

struct StoreError {
  enum Kind { kInvalid, kNotFound, kConflict, kInternal } kind;
  std::string text;
};
template <class T>
using SResult = std::expected<T, StoreError>;

struct Org {
  std::string id;
  std::string name;
};

struct User {
  std::string id;
  std::string org_id;
  std::string email;
  std::optional<std::string> name;
  std::string role;  // "admin" or "member"
  std::optional<std::string> provider;
};

struct Principal {
  User user;
  int64_t change_seq = 0;  // the organisation's latest change number
};

struct FileEntry {
  std::string path;
  std::string sha256;
  int64_t version = 0;
  std::string tool;
  std::string category;
  std::string name;
  int64_t updated_at = 0;  // Unix microseconds
  bool deleted = false;
  int64_t change_seq = 0;
};

struct FileBody {
  FileEntry entry;
  std::string content;
};

struct PublishInput {
  std::string path;
  std::string content;
  std::string tool;      // empty: derived from the path
  std::string category;  // empty: derived from the path
  std::string name;      // empty: derived from the path
};

struct Published {
  FileEntry entry;
  bool changed = false;  // false when the same content and labels were there
};

struct IssuedToken {
  std::string id;
  std::string token;  // the only time the token's text exists
};

inline constexpr size_t kMaxContentBytes = 4u << 20;

class Store {
 public:
  static SResult<std::unique_ptr<Store>> Open(const std::string& target, size_t max_conns = 16);
  explicit Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  std::string_view Backend() const { return db_->Backend(); }

  SResult<Org> CreateOrg(const std::string& name);
  // By name; an empty name means the only organisation there is.
  SResult<Org> FindOrg(const std::string& name);
  SResult<User> AddUser(const std::string& org_id, const std::string& email, const std::optional<std::string>& name,
                        const std::string& role, const std::optional<std::string>& provider);
  SResult<User> FindUser(const std::string& org_id, const std::string& email);
  SResult<IssuedToken> CreateToken(const std::string& user_id);
  // Revokes a token of the organisation by its id.
  SResult<void> RevokeToken(const std::string& org_id, const std::string& token_id);
  // nullopt for an unknown or revoked token.
  SResult<std::optional<Principal>> Authenticate(const std::string& token);

  SResult<Published> Publish(const std::string& org_id, const PublishInput& in);
  SResult<FileEntry> Withdraw(const std::string& org_id, const std::string& path);
  // Entries changed after `since` (microseconds), withdrawals included, in
  // the order of their changes.
  SResult<std::vector<FileEntry>> Changes(const std::string& org_id, int64_t since);
  // Live files by path; `with_deleted` adds withdrawn ones.
  SResult<std::vector<FileEntry>> Files(const std::string& org_id, bool with_deleted);
  SResult<std::optional<FileBody>> Pull(const std::string& org_id, const std::string& path);

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace qb::teamserver
