// Whole reads and writes on an open descriptor, and the directory sync that
// makes a rename last: the loops every file and temp-file writer shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qb {

// Reads `fd` to its end, appending to `out` (the descriptor stays open).
// `size_hint` (the size fstat gave, or 0) sizes the buffer up front. Stops
// early once `out` holds more than `limit` bytes: a caller with a bound
// tells "too large" by out.size() > limit. Errors read "read PATH: ...".
Status ReadToEnd(int fd, std::string& out, const std::string& path_for_errors, size_t size_hint = 0,
                 size_t limit = SIZE_MAX);

// Writes all of `data`, retrying short writes and EINTR. Errors read
// "write PATH: ...".
Status WriteAll(int fd, std::string_view data, const std::string& path_for_errors);

// fsyncs a directory so a rename or link in it lasts; failure is ignored
// (some file systems cannot sync a directory).
void SyncDir(const std::string& dir);

}  // namespace qb
