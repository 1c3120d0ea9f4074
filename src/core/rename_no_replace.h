// Renaming that never replaces what is already at the destination: a rename,
// a disable and an enable must not destroy another file of the same name.
#pragma once

#include <string>

namespace qb {

// 0 on success, else the errno; EEXIST when `to` is taken (a dangling link
// included). Falls back to look-then-rename on file systems without
// RENAME_NOREPLACE. After a rename the directories are synced, so it
// survives a crash.
int RenameNoReplace(const std::string& from, const std::string& to);

// "rename FROM TO: reason", as the other file-system errors read.
std::string RenameError(const std::string& from, const std::string& to, int err);

}  // namespace qb
