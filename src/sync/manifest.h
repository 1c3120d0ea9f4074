// The synced set: mode "all" takes every syncable file, any other mode
// (normally "selective") only the listed sync paths, matched exactly. Owns
// `sync-manifest.json`. No lock of its own; the engine guards it.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qb::sync {

struct SyncManifest {
  std::string mode = "selective";
  std::vector<std::string> synced_paths;  // ascending byte order, no duplicates

  // Lookups and changes keep the list's order (binary search).
  bool IsPathSynced(const std::string& path) const;
  void AddPath(const std::string& path);
  void AddPaths(const std::vector<std::string>& paths);
  void RemovePath(const std::string& path);
  std::vector<std::string> GetPaths() const { return synced_paths; }
  // Sorts and drops duplicates (after loading or a batch of additions).
  void Normalize();
};

std::string ManifestPath(const std::string& data_dir);
// Never fails: missing or invalid reads as "selective" with no paths.
SyncManifest LoadManifest(const std::string& data_dir);
SyncManifest LoadManifest();  // from the user's data directory
Status SaveManifest(const std::string& data_dir, const SyncManifest& m);

Json ToJson(const SyncManifest& m);

}  // namespace qb::sync
