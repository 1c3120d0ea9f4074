// What the hostile-input tests watch to prove nothing escaped: a snapshot of
// a directory tree (path to content, "<dir>" or "<link>"), the entries under
// /tmp with a given prefix (where a climbing path would land), and this
// process's memory figures from /proc/self/status.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/fs.h"

namespace qb::testing {

// Snapshot of everything below `root`; entries whose file name is in `skip`
// are left out (their children are still listed).
inline std::map<std::string, std::string> TreeSnapshot(const std::string& root,
                                                       const std::set<std::string>& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    if (skip.count(it->path().filename().string())) continue;
    if (it->is_symlink()) out[p] = "<link>";
    else out[p] = it->is_directory() ? "<dir>" : ReadFile(p).value_or("?");
  }
  return out;
}

// Names directly under /tmp that start with `prefix`.
inline std::set<std::string> TmpEntries(const std::string& prefix) {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/tmp")) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.insert(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

// A field of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak.
inline long ProcStatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

}  // namespace qb::testing
