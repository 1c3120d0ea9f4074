// The team server client: four read-only JSON requests (the signed-in user,
// the manifest, the changes since a time, one file's content) sent with the
// member's bearer token. Holds no mutable state; safe to share between
// threads. The token never appears in an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/result.h"
#include "team/time.h"

namespace qb::team {

struct UserInfo {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  std::string role;
  std::string org_id;
  std::optional<std::string> provider;
};

struct ManifestEntry {
  std::string path;
  std::string sha256;
  int64_t version = 0;
  std::string tool;
  std::string category;
  std::string updated_at;
};

struct ChangeEntry {
  std::string path;
  std::string sha256;
  int64_t version = 0;
  std::string tool;
  std::string category;
  std::string name;
  std::string updated_at;
  bool deleted = false;
};

struct FileContent {
  std::string path;
  std::string content;
  std::string sha256;
  int64_t version = 0;
  std::string tool;
  std::string category;
  std::string name;
};

inline constexpr std::chrono::seconds kRequestLimit{30};
inline constexpr size_t kMaxReplyBytes = 64u << 20;

class Client {
 public:
  // `base_url` loses every trailing "/"; requests are sent through `http`.
  Client(std::string_view base_url, std::string token, http::Client& http = http::DefaultClient(),
         std::chrono::milliseconds limit = kRequestLimit);

  const std::string& base_url() const { return base_url_; }

  Result<UserInfo> GetMe() const;
  Result<std::vector<ManifestEntry>> GetManifest() const;
  // `since` goes out as whole-second RFC 3339 UTC ("...Z"), unencoded.
  Result<std::vector<ChangeEntry>> GetChanges(const Time& since) const;
  // One leading "/" of `path` is dropped; the rest is appended as is.
  Result<FileContent> PullFile(std::string_view path) const;

 private:
  Result<std::string> DoRequest(const std::string& method, const std::string& path) const;

  std::string base_url_;
  std::string token_;
  http::Client& http_;
  std::chrono::milliseconds limit_;
};

}  // namespace qb::team
