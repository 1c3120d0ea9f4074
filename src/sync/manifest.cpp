/*
 * Holds the choice of files to sync in memory and converts it to and from a JSON state file.
 * Lookups and single edits binary-search one sorted list, while batch additions and loading append
 * first and then call Normalize to restore the order. Edits touch memory only, so they last only
 * once SaveManifest runs.
 */
#include "sync/manifest.h"

#include <algorithm>

#include "core/paths.h"
#include "core/state_file.h"

namespace qb::sync {

bool SyncManifest::IsPathSynced(const std::string& path) const {
  if (mode == "all") return true;
  return std::binary_search(synced_paths.begin(), synced_paths.end(), path);
}

void SyncManifest::AddPath(const std::string& path) {
  auto at = std::lower_bound(synced_paths.begin(), synced_paths.end(), path);
  if (at == synced_paths.end() || *at != path) synced_paths.insert(at, path);
}

// One sort for the whole batch: adding thousands of paths one by one would
// shift the list each time.
void SyncManifest::AddPaths(const std::vector<std::string>& paths) {
  synced_paths.insert(synced_paths.end(), paths.begin(), paths.end());
  Normalize();
}

void SyncManifest::RemovePath(const std::string& path) {
  auto at = std::lower_bound(synced_paths.begin(), synced_paths.end(), path);
  // The search stops at the first entry not below the path: removing "b" from {"a", "c"} lands on
  // "c", which must stay.
  if (at != synced_paths.end() && *at == path) synced_paths.erase(at);
}

void SyncManifest::Normalize() {
  std::sort(synced_paths.begin(), synced_paths.end());
  // Only adjacent duplicates are dropped, hence the sort first: {b, a, b} becomes {a, b, b}, then
  // {a, b}.
  synced_paths.erase(std::unique(synced_paths.begin(), synced_paths.end()), synced_paths.end());
}

std::string ManifestPath(const std::string& data_dir) { return Join(data_dir, "sync-manifest.json"); }

SyncManifest LoadManifest(const std::string& data_dir) {
  auto j = ReadStateJson(ManifestPath(data_dir));
  if (!j || !j->is_object()) return {};
  SyncManifest m;
  if (auto it = j->find("mode"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    // An empty mode keeps the default, as a missing or null one does.
    if (!it->get<std::string>().empty()) m.mode = it->get<std::string>();
  }
  if (auto it = j->find("syncedPaths"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const Json& p : *it) {
      // One bad entry discards the whole manifest, including a mode "all" already read into m.
      if (!p.is_string()) return {};
      m.synced_paths.push_back(p.get<std::string>());
    }
  }
  // A file edited by hand may list paths in any order or twice.
  m.Normalize();
  return m;
}

SyncManifest LoadManifest() { return LoadManifest(ConfigDir()); }

Status SaveManifest(const std::string& data_dir, const SyncManifest& m) {
  return WriteStateJson(ManifestPath(data_dir), ToJson(m), 0644);
}

Json ToJson(const SyncManifest& m) {
  Json paths = Json::array();
  for (const auto& p : m.synced_paths) paths.push_back(p);
  Json j = Json::object();
  j["mode"] = m.mode;
  j["syncedPaths"] = std::move(paths);
  return j;
}

}  // namespace qb::sync
