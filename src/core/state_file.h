// The program's own JSON state files under the data directory. Reading never
// fails (missing, unreadable or invalid reads as nothing); writing creates the
// data directory (0755, with parents) and replaces the file atomically, pretty
// printed with two spaces and no trailing newline.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace qb {

// ConfigDir() joined with `name`.
std::string StatePath(std::string_view name);

// The parsed file, or nullopt when it is missing, unreadable or not JSON.
std::optional<Json> ReadStateJson(const std::string& path);

// Writes `value` to `path` (whose directory is created with mode 0755) with
// exactly `mode`.
Status WriteStateJson(const std::string& path, const Json& value, mode_t mode = 0644);

// One lock per state file, to serialise each store's read-modify-write.
std::mutex& StoreLock(const std::string& path);

}  // namespace qb
