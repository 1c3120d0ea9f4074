// What a device knows of each synced path: content hash, time, size,
// deletion, and a version vector counting every device's changes. Owns
// `sync-state.json`, the vector comparison and merge, and the content hash.
// Nothing here locks; the engine guards its one SyncState.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qb::sync {

// Peer ID text -> change counter. A missing key counts as 0.
using VersionVector = std::map<std::string, uint64_t>;

struct FileVersion {
  std::string hash;  // lower-case hex SHA-256; empty for deletion markers made by deletes
  int64_t modified = 0;
  int64_t size = 0;
  VersionVector versions;
  bool deleted = false;
  int64_t deleted_at = 0;
};

struct SyncConflict {
  std::string path;
  std::string local_hash;
  std::string remote_hash;
  std::string remote_peer;
  int64_t detected_at = 0;
  std::string local_content;
  std::string remote_content;
  // The peer's vector for RemoteContent, taken in when the conflict is
  // resolved. Empty in conflicts stored by older versions.
  VersionVector remote_versions;
};

struct SyncState {
  std::map<std::string, FileVersion> files;  // by sync path
  std::string local_id;                      // this device's peer ID text
  std::vector<SyncConflict> conflicts;       // detection order

  // Memory only. Each local change or deletion moves local_id's counter on by 1.
  void RecordLocalChange(const std::string& path, const std::string& hash, int64_t modified, int64_t size);
  void RecordDeletion(const std::string& path, int64_t deleted_at);
  void RecordRemoteChange(const std::string& path, const FileVersion& version);

  // Writes `path` (normally SyncStatePath); the failing step's error, unwrapped.
  Status Save(const std::string& path) const;
};

enum class Comparison { kLocalNewer = 0, kRemoteNewer = 1, kConcurrent = 2, kEqual = 3 };

// `a` against `b`; only the counters decide.
Comparison CompareVersions(const VersionVector& a, const VersionVector& b);
// The element-wise maximum.
VersionVector MergeVersions(const VersionVector& a, const VersionVector& b);

// Lower-case hex SHA-256 of a regular file's bytes (links followed), or the
// read error unwrapped.
Result<std::string> HashFile(const std::string& path);
// The whole content of a regular file (links followed). Anything else (a
// FIFO, a device, a directory) is an error, never a read that could block.
Result<std::string> ReadRegularFile(const std::string& path);
std::string HashBytes(std::string_view data);

std::string SyncStatePath(const std::string& data_dir);
// Never fails: missing or invalid reads as a fresh state.
SyncState LoadSyncState(const std::string& data_dir);

// JSON forms shared by the state file and the "sync-state" message. Decoding
// is strict about types (a wrong type is an error; null reads as empty).
Json ToJson(const VersionVector& v);
Json ToJson(const FileVersion& f);
Json ToJson(const SyncConflict& c);
Json ToJson(const SyncState& s);
Result<VersionVector> VersionVectorFromJson(const Json& j);
Result<FileVersion> FileVersionFromJson(const Json& j);
Result<std::map<std::string, FileVersion>> FileMapFromJson(const Json& j);
Result<SyncState> SyncStateFromJson(const Json& j);

// Strict field readers: absent or null gives the zero value; another type is
// an error naming the key.
Result<std::string> ReadStringField(const Json& obj, const char* key);
Result<int64_t> ReadInt64Field(const Json& obj, const char* key);
Result<bool> ReadBoolField(const Json& obj, const char* key);

}  // namespace qb::sync
