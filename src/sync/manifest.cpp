#include "sync/manifest.h"

#include <algorithm>

#include "core/paths.h"
#include "core/state_file.h"

namespace qb::sync {

bool SyncManifest::IsPathSynced(const std::string& path) const {
  if (mode == "all") return true;
  return std::find(synced_paths.begin(), synced_paths.end(), path) != synced_paths.end();
}

void SyncManifest::AddPath(const std::string& path) {
  if (std::find(synced_paths.begin(), synced_paths.end(), path) != synced_paths.end()) return;
  synced_paths.push_back(path);
  std::sort(synced_paths.begin(), synced_paths.end());
}

void SyncManifest::AddPaths(const std::vector<std::string>& paths) {
  for (const auto& p : paths) AddPath(p);
}

void SyncManifest::RemovePath(const std::string& path) { std::erase(synced_paths, path); }

std::string ManifestPath(const std::string& data_dir) { return Join(data_dir, "sync-manifest.json"); }

SyncManifest LoadManifest(const std::string& data_dir) {
  auto j = ReadStateJson(ManifestPath(data_dir));
  if (!j || !j->is_object()) return {};
  SyncManifest m;
  if (auto it = j->find("mode"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    if (!it->get<std::string>().empty()) m.mode = it->get<std::string>();
  }
  if (auto it = j->find("syncedPaths"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const Json& p : *it) {
      if (!p.is_string()) return {};
      m.synced_paths.push_back(p.get<std::string>());
    }
  }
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
