// The desktop trash of the freedesktop.org layout in the user's data home
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash): a trashed file lives
// in files/NAME beside info/NAME.trashinfo, which records where it came
// from, so the file manager can restore it as well as we can.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace qb {

struct TrashedFile {
  std::string trash_name;     // NAME under files/ and info/
  std::string original_path;  // absolute
};

std::string TrashDir();

// Reserves a free NAME by creating its info file first (written whole,
// then linked into place so that no other writer can claim the name), then
// renames the file into files/. Nothing stays behind when the move fails.
Result<TrashedFile> MoveToTrash(const std::string& path, const Clock& clock = SystemClock());

// Moves files/NAME back to the path its info file names (creating the
// parent) and drops the info file. Never replaces anything: when a file
// already exists there it fails with "file already exists: PATH".
Result<std::string> RestoreFromTrash(const std::string& trash_name);

}  // namespace qb
