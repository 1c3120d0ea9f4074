// Small file-system helpers over POSIX calls. Failures come back as the
// file system's own text (see SysError).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace qb {

Result<std::string> ReadFile(const std::string& path);
// Reads from a directory descriptor; faster for walks that hold one open.
Result<std::string> ReadFileAt(int dirfd, const char* name, const std::string& path_for_errors);

// Writes `data`, creating the file with `mode` or truncating it. Not atomic.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes to a temp file in the same directory, fsyncs it, renames it over
// `path` and fsyncs the directory: readers see the old or the new content,
// never a truncated file. The file ends up with exactly `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with `mode` for every directory it creates.
Status MakeDirs(const std::string& path, mode_t mode);

bool Exists(const std::string& path);           // follows symbolic links
bool IsDir(const std::string& path);            // follows symbolic links
Result<struct stat> Stat(const std::string& path);   // follows symbolic links
Result<struct stat> Lstat(const std::string& path);  // does not

}  // namespace qb
