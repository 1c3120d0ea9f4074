// The syncable set: the places where the scanner finds the tools' files
// (directory roots such as ~/.claude/skills, and single files) under the home
// directory, minus hidden entries that are not the tools' own and the
// bookkeeping files. The program's data directory is not part of it. Sync paths ("~/" + the home-relative
// path) name synced files between devices; ResolvePeerPath is the one gate
// for every path that comes from a peer. Every function takes the home
// directory explicitly, so several devices can live in one process in tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/safe_write.h"

namespace qb::sync {

struct FileInfo {
  std::string hash;
  int64_t modified = 0;
  int64_t size = 0;
};

std::vector<std::string> SyncDirs(const std::string& home);
std::vector<std::string> SyncFiles(const std::string& home);
std::string DataDir(const std::string& home);   // home/.quillbay
std::string TrashDir(const std::string& home);  // home/.quillbay/trash

// A plain string-prefix test against the sync directories (no hidden element
// below them other than the tools' known dot-files), or an exact match of a
// sync file.
bool IsSyncable(const std::string& home, const std::string& abs_path);
// Whether the last element is one of the bookkeeping files, or a temporary
// file an interrupted atomic write left behind (".NAME.tmp-XXXXXXXX").
bool SkipSyncFile(const std::string& path);

// Every syncable regular file present now, by sync path. Never fails:
// unreadable entries are skipped; symbolic links to directories are not entered.
std::map<std::string, FileInfo> ScanSyncableFiles(const std::string& home);

// "~" + the rest of `abs_path` after the home directory, or `abs_path` unchanged.
std::string ToRelPath(const std::string& home, const std::string& abs_path);
// The cleaned absolute path; may leave the home directory, so never for peer input.
std::string ResolveAbsPath(const std::string& home, const std::string& sync_path);

// The absolute path for a sync path received from a peer, or nullopt when it
// must be refused: not "~/...", not in canonical form (".", "..", empty
// elements), not valid UTF-8 or holding NUL, outside the syncable set (a
// component-aware test, unlike IsSyncable), a bookkeeping name, or reached
// through a symbolic link to a directory below the home directory.
std::optional<std::string> ResolvePeerPath(const std::string& home, const std::string& sync_path);

// The file's bytes in standard base64. Only regular files (links followed).
Result<std::string> ReadFileBase64(const std::string& abs_path);
// Decodes `text` and replaces the file atomically (temporary file and rename):
// an existing regular file keeps its mode, a new one gets 0644, and a symbolic
// link at the destination is replaced, never followed. Parents are created 0755.
Status WriteFileBase64(const std::string& abs_path, const std::string& text);
// Atomic replacement as above, for raw bytes.
Status ReplaceFile(const std::string& abs_path, std::string_view data);
// ReplaceFile's checks and its temporary file, not yet synced nor renamed:
// committed with others by CommitStagedWrites.
Result<StagedWrite> StageReplaceFile(const std::string& abs_path, std::string_view data);

// Moves a file (never a directory) into the trash folder as
// "YYYYMMDD-HHMMSS-name" in local time of `now`; a name already taken gets a
// "-2", "-3", ... suffix after the time instead of being replaced.
Status TrashFile(const std::string& home, const std::string& abs_path, int64_t now);

// Local time of `unix` as "YYYYMMDD-HHMMSS".
std::string LocalStamp(int64_t unix);

}  // namespace qb::sync
