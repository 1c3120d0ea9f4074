// The team connection as stored in team-state.json in the data directory:
// server address, bearer token, organisation, last-sync time and the files
// this program wrote from the server. The file is owner-only (0600) because
// it holds the token, and is replaced atomically. Loading never fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "team/time.h"

namespace qb::team {

struct ManagedFile {
  std::string path;
  std::string sha256;
  int64_t version = 0;
  std::string tool;
  friend bool operator==(const ManagedFile&, const ManagedFile&) = default;
};

struct TeamState {
  std::string server_url;
  std::string token;
  std::string org_name;
  std::string org_id;
  bool connected = false;
  Time last_sync;
  std::map<std::string, ManagedFile> managed_files;
};

Json ToJson(const ManagedFile& f);
Json ToJson(const TeamState& s);

inline constexpr const char* kStateFileName = "team-state.json";

// CONFIG_DIR/team-state.json.
std::string StateFilePath(const std::string& config_dir);

// The stored state; the zero state when the file is missing, unreadable or
// not a valid record.
TeamState LoadState(const std::string& config_dir);

// Creates the data directory (0755) and replaces the file (0600).
Status SaveState(const std::string& config_dir, const TeamState& state);

}  // namespace qb::team
