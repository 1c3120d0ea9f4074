// Disabled skills: a disabled file is moved out of its tool's reach into
// ~/.quillbay/disabled/<tool>/ and recorded in ~/.quillbay/
// disabled-skills.json; enabling moves it back and drops the record. Every
// operation on the store runs its read-modify-write (and the file move it
// belongs to) under the store's own lock and saves atomically.
//
// Which kept file belongs to an entry: entries written here carry the kept
// file's name ("keptName"). Entries without it (older stores) are matched by
// name: first a timestamped name made from their own disabling time, then
// the plain base name, which goes to the latest such entry of that tool and
// base name that has no timestamped file. A file claimed by one entry is
// never handed to another.
//
// Restoring never replaces anything: when a file already exists at the
// original path, enabling fails with "file already exists: PATH" and both
// files and the entry stay as they were.
//
// Events: the App emits "skills-changed" after every successful DisableSkill
// and EnableSkill (no-ops included), and after DisableSkillsForTool and
// EnableAllDisabledForTool when they succeed with a count above 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::skills {

struct DisabledEntry {
  std::string original_path;  // the key: the scanner's path, as passed in
  std::string tool;           // names the directory that holds the file
  int64_t disabled_at = 0;
  std::string kept_name;  // name in disabled/<tool>/; empty in older stores
};

struct DisabledSkillInfo {
  std::string original_path;
  std::string tool;
  int64_t disabled_at = 0;
  std::string name;  // kept file's frontmatter name, else the base name without extension
  int64_t size = 0;  // kept file's size, 0 when it cannot be examined
  std::string category;  // of the original path, so the page can place the row in its tool's group
};

// Keys "originalPath", "tool", "disabledAt", then "keptName" when known.
Json ToJson(const DisabledEntry& e);
// Keys "originalPath", "tool", "disabledAt", "name", "size", "category".
Json ToJson(const DisabledSkillInfo& i);
// Always an array, [] when empty.
Json ToJson(const std::vector<DisabledSkillInfo>& list);

std::string DisabledStorePath();
std::string DisabledDir(const std::string& tool);
// Local time of `unix_secs` as YYYYMMDD-HHMMSS, a hyphen, then `base`.
std::string TimestampedName(const std::string& base, int64_t unix_secs);

// Missing, unreadable, invalid or wrongly typed content reads as no entries.
std::vector<DisabledEntry> LoadDisabledStore();
Status SaveDisabledStore(const std::vector<DisabledEntry>& entries);

// The kept file of each entry (same order), "" when none can be named.
// The files need not exist.
std::vector<std::string> LocateKeptFiles(const std::vector<DisabledEntry>& entries);

// Moves the file into the tool's directory under a free name and records
// it. Already disabled: success, nothing done. A tool that cannot be a
// directory name ("", ".", "..", containing "/") fails with "invalid tool:
// TOOL". If the record cannot be saved the file is moved back.
Status DisableSkill(const std::string& path, const std::string& tool, const Clock& clock = SystemClock());
// Moves the kept file back (creating the parent) and drops the entry. No
// entry: success, nothing done. Kept file gone: the entry is dropped.
Status EnableSkill(const std::string& path);
std::vector<DisabledSkillInfo> ListDisabledSkills();
bool IsSkillDisabled(const std::string& path);

// Scans (standard places plus `scan_dirs`) and disables every skill of
// `tool` not yet disabled; the count of files moved. Stops at the first
// failure.
Result<int64_t> DisableSkillsForTool(const std::string& tool, const std::vector<std::string>& scan_dirs,
                                     const Clock& clock = SystemClock());
// Enables every entry of `tool` in store order (entries whose kept file
// vanished count too). Stops at the first failure.
Result<int64_t> EnableAllDisabledForTool(const std::string& tool);

}  // namespace qb::skills
