// Reads of files a caller names from outside (the page, a peer, a server):
// regular files only, so a FIFO cannot block the call and a device cannot
// fill memory, and bounded in size, with a clear error for each.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qb {

inline constexpr size_t kMaxUserFileBytes = size_t{32} << 20;

struct ReadOptions {
  size_t max_bytes = kMaxUserFileBytes;
  bool no_follow = false;  // refuse a symbolic link as the last element
};

struct FileContent {
  std::string data;
  struct stat st{};  // of the open file, before reading
};

// "not a regular file: PATH" for anything but a regular file; "file too
// large: PATH (over N bytes)" past the bound; else the file system's error.
Result<FileContent> ReadUserFile(const std::string& path, ReadOptions opts = {});

// What the page loaded, to tell whether the file changed since: size,
// change time in nanoseconds and a hash of the bytes.
std::string FileVersion(const struct stat& st, std::string_view data);

}  // namespace qb
