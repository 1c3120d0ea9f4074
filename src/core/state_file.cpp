/*
 * Loads and saves whole JSON documents, and hands out the mutex that keeps one store's updates
 * apart. Neither the read nor the write takes that lock, so a caller changing a store holds
 * StoreLock across both.
 */
#include "core/state_file.h"

#include <map>
#include <memory>

#include "core/fs.h"
#include "core/paths.h"
#include "core/safe_write.h"

namespace qb {

std::string StatePath(std::string_view name) { return Join(ConfigDir(), name); }

std::optional<Json> ReadStateJson(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  Json j = ParseJson(*text);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

Status WriteStateJson(const std::string& path, const Json& value, mode_t mode) {
  if (auto r = MakeDirs(Dir(path), 0755); !r) return r;
  // A store linked from a dotfiles repository stays linked.
  return WriteUserFile(path, DumpJson(value, 2), mode, ModeRule::kExact);
}

// Keyed by the path text as given, so callers must spell a store's path the same way to share a
// lock. Entries are never erased, which keeps the returned reference valid.
std::mutex& StoreLock(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(registry_mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace qb
