// Recently opened files, newest first, at most fifteen, without two entries
// for one path: ~/.quillbay/recent.json. Loading never fails; each change
// reads the file fresh and writes it back whole (atomically) under the
// store's own lock. Nothing here emits an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::skills {

inline constexpr size_t kMaxRecent = 15;

struct RecentFile {
  std::string path;
  std::string name;
  std::string tool;
  int64_t opened_at = 0;
};

struct RecentStore {
  std::vector<RecentFile> files;
};

// Keys "path", "name", "tool", "openedAt".
Json ToJson(const RecentFile& f);
// {"files": [...]}, an empty array when there are none.
Json ToJson(const RecentStore& s);

std::string RecentFilePath();

// Missing, unreadable, invalid or wrongly typed content reads as no files.
std::vector<RecentFile> LoadRecent();
Status SaveRecent(const std::vector<RecentFile>& files);

// Puts the file on top (dropping its older entry) and keeps the fifteen
// newest. A failed save is dropped: recording an opening reports nothing.
void AddRecent(const std::string& path, const std::string& name, const std::string& tool,
               const Clock& clock = SystemClock());
// Saves an empty list; returns the save's error.
Status ClearRecent();

}  // namespace qb::skills
