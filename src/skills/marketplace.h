// The marketplace: six built-in GitHub repositories whose files can be listed
// (one recursive git-tree request per source, cached in memory for ten
// minutes), downloaded from the raw-content host and installed as plain text
// into a tool's directory under the home directory. Downloads are accepted
// only from the configured raw-content host; an install never leaves the
// tool's directory and never replaces an existing file.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::skills {

struct MarketplaceSource {
  std::string id;
  std::string name;
  std::string repo;  // "owner/name"
  std::string branch;
  std::string base_path;  // "" for the whole repository
  std::string tool;
};

struct MarketplaceSkill {
  std::string name;
  std::string path;
  std::string download_url;
  int64_t size = 0;
  std::string source;
  std::string tool;
};

Json ToJson(const MarketplaceSource& s);
Json ToJson(const MarketplaceSkill& s);
Json ToJson(const std::vector<MarketplaceSource>& list);
Json ToJson(const std::vector<MarketplaceSkill>& list);  // [] when empty

// The six sources, in display order.
const std::vector<MarketplaceSource>& MarketplaceSources();

inline constexpr size_t kMaxTreeBytes = 50u << 20;
inline constexpr size_t kMaxSkillBytes = 10u << 20;
inline constexpr int64_t kTreeCacheSeconds = 600;

// Display name of a listed file: the top folder below the prefix, else the
// base name without its extension.
std::string DeriveSkillName(std::string_view path, std::string_view prefix);

// The directory under `home` where files for `tool` are installed.
std::string ResolveInstallDir(const std::string& home, std::string_view tool);

// A bare file name: last element of `name`, spaces turned into "-";
// "skill.md" when nothing usable is left.
std::string SanitizeFilename(std::string_view name);

// Writes `content` into the tool's install directory under the sanitized
// name, exclusively (never over an existing entry, never through a link).
// Returns the path written.
Result<std::string> InstallSkill(std::string_view content, std::string_view tool,
                                 std::string_view filename);

// Listing, downloading and installing through one HTTP client and clock.
// The API and raw-content hosts are read per request (build defaults with
// QUILLBAY_GITHUB_API / QUILLBAY_GITHUB_RAW overrides; sandboxed runs without
// an override make no request). Thread-safe.
class Marketplace {
 public:
  Marketplace(http::Client& client, const Clock& clock);

  Result<std::vector<MarketplaceSkill>> FetchMarketplaceSkills(const MarketplaceSource& source);
  Result<std::vector<MarketplaceSkill>> Browse(std::string_view source_id);
  Result<std::string> FetchSkillContent(const std::string& url);
  // Download, then InstallSkill; a download failure reads "fetch skill: ...".
  Result<std::string> Install(const std::string& url, std::string_view tool,
                              std::string_view filename);

 private:
  struct CacheEntry {
    std::vector<MarketplaceSkill> skills;
    int64_t fetched_at = 0;
  };

  http::Client& client_;
  const Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, CacheEntry> cache_;
};

// The process-wide marketplace (real HTTP client, system clock).
Marketplace& DefaultMarketplace();

}  // namespace qb::skills
