// The paths an administrator may publish: relative to the member's home,
// clean, printable, and inside a place the tool registry gives to a tool.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace qb::teamserver {

struct PathInfo {
  std::string tool;
  std::string category;
  std::string name;  // display name derived from the path
};

// Checks `path` and derives its tool, category and name. Errors are the
// texts a client sees ("path must be relative to the home directory", ...).
Result<PathInfo> CheckTeamPath(std::string_view path);

bool IsKnownTool(std::string_view tool);
bool IsKnownCategory(std::string_view category);

}  // namespace qb::teamserver
