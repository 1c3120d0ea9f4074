// Checks of path texts that arrive from outside (the page, a peer, a team
// server) before they reach the file system.
#pragma once

#include <string_view>

#include "core/result.h"

namespace qb {

// A NUL byte would cut the path the system calls see short of the one we
// report: "invalid path (NUL byte): PATH" (escaped).
Status CheckPathText(std::string_view path);

// For a file about to be created: no NUL and no other control character
// (newlines, escapes) anywhere in the path: "invalid file name (control
// character): PATH" (escaped). Existing files with odd names still open,
// since only new names are checked.
Status CheckNewFileName(std::string_view path);

}  // namespace qb
