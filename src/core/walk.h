// A directory walk in lexical (byte) order, depth first, that never follows
// symbolic links and reports errors without stopping. Directory entries are
// read with their d_type, so the walk itself costs no stat per file.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qb {

struct WalkEntry {
  const std::string& path;  // root joined with the relative path
  std::string_view name;    // last element
  std::string_view rel;     // relative to the root, "." for the root itself
  bool is_dir;              // a real directory (never a link to one)
  int dirfd;                // open descriptor of the parent directory (-1 for the root)

  // The entry's own metadata (lstat), taken through dirfd.
  Result<struct stat> Lstat() const;
  // Reads the whole file (follows a final symbolic link, as open does).
  Result<std::string> Read() const;
};

enum class WalkAction { kContinue, kSkipDir };

using WalkVisit = std::function<WalkAction(const WalkEntry&)>;
using WalkError = std::function<void(const std::string& path, const std::string& error)>;

// Visits `root` first (if lstat fails, only on_error is called), then its
// entries. Returning kSkipDir from a directory's visit does not enter it.
void Walk(const std::string& root, const WalkVisit& visit, const WalkError& on_error = {});

}  // namespace qb
