/*
 * Disabling moves a skill file into a per-tool directory and appends a record; enabling looks the
 * record up, moves the file back and removes the record. DisableLocked does the first for both
 * DisableSkill and DisableSkillsForTool and expects the store lock to be held, while EnableSkill
 * takes the lock itself and also serves EnableAllDisabledForTool. LocateKeptFiles ties records to
 * files, and disabling, enabling and listing all use it so that they agree on who owns which file.
 * In both directions the file moves before the record is saved, and a failed save triggers a move
 * back.
 */
#include "skills/disabled.h"

#include "skills/registry.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/paths.h"
#include "core/rename_no_replace.h"
#include "core/state_file.h"
#include "skills/frontmatter.h"
#include "skills/scanner.h"

namespace qb::skills {

namespace {

// A single path element that stays inside the directory it is joined to.
bool IsPlainName(const std::string& s) {
  // An embedded NUL is refused as well, since c_str() would make the path end there at the system
  // call.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

// lstat looks at the link itself, so a symlink whose target is gone still counts as occupying its
// name.
bool Occupied(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Moves a file into the tool's directory under the first free name: the
// base name, the timestamped name, then the timestamped name with a counter.
// Names in `taken` belong to other entries even when their file is gone.
Result<std::string> MoveIntoStore(const std::string& path, const std::string& dir, int64_t now,
                                  const std::set<std::string>& taken) {
  std::string base = Base(path);
  if (!IsPlainName(base)) return Fail(RenameError(path, dir, EINVAL));  // "/", "." or ".."
  // For "a.md" disabled on 5 March 2024 at 14:07:09 the names tried are "a.md",
  // "20240305-140709-a.md", "20240305-140709-2-a.md", then the same with 3 and so on, until 1000
  // attempts are used up.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = attempt == 0   ? base
                       : attempt == 1 ? TimestampedName(base, now)
                                      : TimestampedName(fmt::format("{}-{}", attempt, base), now);
    std::string dest = Join(dir, name);
    if (taken.count(name) || Occupied(dest)) continue;
    // The check above can be outdated by the time of the move. EEXIST therefore means the name was
    // taken in between and the next one is tried; any other error would not be cured by a new name
    // and ends the search.
    int err = RenameNoReplace(path, dest);
    if (err == 0) return name;
    if (err != EEXIST) return Fail(RenameError(path, dest, err));
  }
  return Fail(RenameError(path, dir, EEXIST));
}

// Disables one path under the held store lock; true when a file moved.
Result<bool> DisableLocked(const std::string& path, const std::string& tool, const Clock& clock) {
  std::vector<DisabledEntry> entries = LoadDisabledStore();
  for (const auto& e : entries)
    if (e.original_path == path) return false;
  if (!IsPlainName(tool)) return Fail("invalid tool: " + tool);
  std::string dir = DisabledDir(tool);
  if (auto st = MakeDirs(dir, 0755); !st) return Fail(st.error());
  std::set<std::string> taken;
  // Names of recorded files are reserved even if the file has vanished. If a new entry reused such
  // a name, LocateKeptFiles would give it to the earlier entry and leave the new one with "", and
  // EnableSkill would then drop the new record without moving its file back.
  for (const std::string& k : LocateKeptFiles(entries))
    if (!k.empty() && Dir(k) == dir) taken.insert(Base(k));
  int64_t now = clock.NowUnix();
  auto kept = MoveIntoStore(path, dir, now, taken);
  if (!kept) return Fail(kept.error());
  entries.push_back({path, tool, now, *kept});
  if (auto st = SaveDisabledStore(entries); !st) {
    // Without its record the file would be lost to the user: put it back.
    (void)RenameNoReplace(Join(dir, *kept), path);
    return Fail(st.error());
  }
  return true;
}

}  // namespace

Json ToJson(const DisabledEntry& e) {
  Json j = Json::object();
  j["originalPath"] = e.original_path;
  j["tool"] = e.tool;
  j["disabledAt"] = e.disabled_at;
  if (!e.kept_name.empty()) j["keptName"] = e.kept_name;
  return j;
}

Json ToJson(const DisabledSkillInfo& i) {
  Json j = Json::object();
  j["originalPath"] = i.original_path;
  j["tool"] = i.tool;
  j["disabledAt"] = i.disabled_at;
  j["name"] = i.name;
  j["size"] = i.size;
  j["category"] = i.category;
  return j;
}

Json ToJson(const std::vector<DisabledSkillInfo>& list) {
  Json a = Json::array();
  for (const auto& i : list) a.push_back(ToJson(i));
  return a;
}

std::string DisabledStorePath() { return StatePath("disabled-skills.json"); }
std::string DisabledDir(const std::string& tool) { return Join(ConfigDir(), "disabled", tool); }

// LocateKeptFiles rebuilds this name to match older entries, so a change to the format would leave
// their files unmatched. tm_year counts from 1900 and tm_mon from 0, hence the offsets.
std::string TimestampedName(const std::string& base, int64_t unix_secs) {
  time_t t = static_cast<time_t>(unix_secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, base);
}

std::vector<DisabledEntry> LoadDisabledStore() {
  std::vector<DisabledEntry> out;
  auto j = ReadStateJson(DisabledStorePath());
  if (!j || !j->is_object()) return out;
  auto it = j->find("entries");
  if (it == j->end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    out.push_back({JsonString(e, "originalPath"), JsonString(e, "tool"), JsonInt(e, "disabledAt"),
                   JsonString(e, "keptName")});
  }
  return out;
}

Status SaveDisabledStore(const std::vector<DisabledEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(ToJson(e));
  Json store = Json::object();
  store["entries"] = std::move(list);
  return WriteStateJson(DisabledStorePath(), store, 0644);
}

std::vector<std::string> LocateKeptFiles(const std::vector<DisabledEntry>& entries) {
  const size_t n = entries.size();
  std::vector<std::string> out(n);
  std::set<std::pair<std::string, std::string>> claimed;  // (tool, name)
  auto claim = [&](size_t i, const std::string& name) {
    out[i] = Join(DisabledDir(entries[i].tool), name);
    claimed.insert({entries[i].tool, name});
  };
  auto free_file = [&](size_t i, const std::string& name) {
    return IsPlainName(name) && !claimed.count({entries[i].tool, name}) &&
           Occupied(Join(DisabledDir(entries[i].tool), name));
  };
  std::vector<size_t> legacy;
  for (size_t i = 0; i < n; ++i) {
    if (!IsPlainName(entries[i].tool)) continue;
    // Entries with a usable kept name claim it first, whether or not the file exists, so the
    // guesses below cannot take it. When two entries carry the same tool and name, the first keeps
    // it and the second stays "".
    if (!IsPlainName(entries[i].kept_name)) legacy.push_back(i);
    else if (!claimed.count({entries[i].tool, entries[i].kept_name})) claim(i, entries[i].kept_name);
  }
  // Older entries: a timestamped name carries the entry's own disabling time,
  // or the second before when the time was read twice; exact matches first.
  std::vector<size_t> unresolved = legacy;
  // The delta is the outer loop so that every exact match is settled first. Say the entries have
  // times 101 and 100, the same base name, and one file stamped 100: going entry by entry, the
  // first would take that file at delta -1, although it matches the second exactly.
  for (int64_t delta : {0, -1}) {
    std::vector<size_t> still;
    for (size_t i : unresolved) {
      std::string name = TimestampedName(Base(entries[i].original_path), entries[i].disabled_at + delta);
      if (free_file(i, name)) claim(i, name);
      else still.push_back(i);
    }
    unresolved = std::move(still);
  }
  // The plain name was free when its owner was disabled, so it belongs to the
  // latest entry still without a file.
  for (auto it = unresolved.rbegin(); it != unresolved.rend(); ++it) {
    std::string base = Base(entries[*it].original_path);
    if (free_file(*it, base)) claim(*it, base);
  }
  return out;
}

Status DisableSkill(const std::string& path, const std::string& tool, const Clock& clock) {
  std::lock_guard lock(StoreLock(DisabledStorePath()));
  auto r = DisableLocked(path, tool, clock);
  if (!r) return Fail(r.error());
  return {};
}

Status EnableSkill(const std::string& path) {
  std::lock_guard lock(StoreLock(DisabledStorePath()));
  std::vector<DisabledEntry> entries = LoadDisabledStore();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const DisabledEntry& e) { return e.original_path == path; });
  if (it == entries.end()) return {};
  // The whole list is passed, not just this entry, because which file an older entry gets depends
  // on what the others have claimed.
  std::string kept = LocateKeptFiles(entries)[static_cast<size_t>(it - entries.begin())];
  if (kept.empty() || !Occupied(kept)) {
    entries.erase(it);
    return SaveDisabledStore(entries);
  }
  if (auto st = MakeDirs(Dir(path), 0755); !st) return st;
  // Checked before the move for the common case; the EEXIST branch below gives the same message
  // when a file appears between this check and the rename.
  if (Occupied(path)) return Fail("file already exists: " + path);
  if (int err = RenameNoReplace(kept, path); err != 0) {
    if (err == EEXIST) return Fail("file already exists: " + path);
    return Fail(RenameError(kept, path, err));
  }
  entries.erase(it);
  if (auto st = SaveDisabledStore(entries); !st) {
    // Keep file and record in step: the entry still names the kept file.
    (void)RenameNoReplace(path, kept);
    return st;
  }
  return {};
}

std::vector<DisabledSkillInfo> ListDisabledSkills() {
  std::vector<DisabledEntry> entries;
  std::vector<std::string> kept;
  {
    // The lock covers only the load and the matching, so reading many files does not hold up other
    // operations. A file moved away in the meantime fails Stat and is listed with size 0 and a
    // name taken from its path.
    std::lock_guard lock(StoreLock(DisabledStorePath()));
    entries = LoadDisabledStore();
    kept = LocateKeptFiles(entries);
  }
  std::vector<DisabledSkillInfo> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const DisabledEntry& e = entries[i];
    DisabledSkillInfo info{e.original_path, e.tool, e.disabled_at, "", 0, ""};
    if (!kept[i].empty()) {
      auto st = Stat(kept[i]);
      if (st) info.size = static_cast<int64_t>(st->st_size);
      // Only regular files are read: a FIFO put there by hand would block.
      if (st && S_ISREG(st->st_mode)) {
        if (auto text = ReadFile(kept[i])) {
          auto fm = ParseFrontmatter(*text);
          if (auto n = fm.fields.find("name"); n != fm.fields.end()) info.name = n->second;
        }
      }
    }
    if (info.name.empty()) info.name = StripExt(Base(e.original_path));
    info.category = Classify(e.original_path).category;
    out.push_back(std::move(info));
  }
  return out;
}

bool IsSkillDisabled(const std::string& path) {
  for (const auto& e : LoadDisabledStore())
    if (e.original_path == path) return true;
  return false;
}

Result<int64_t> DisableSkillsForTool(const std::string& tool, const std::vector<std::string>& scan_dirs,
                                     const Clock& clock) {
  int64_t count = 0;
  for (const Skill& s : Scan(scan_dirs)) {
    if (s.tool != tool) continue;
    // Locked per skill, not for the whole loop, so other store operations can run in between.
    // After a failure the files already moved stay disabled, though the count is not returned.
    std::lock_guard lock(StoreLock(DisabledStorePath()));
    auto moved = DisableLocked(s.path, tool, clock);
    if (!moved) return Fail(moved.error());
    if (*moved) ++count;
  }
  return count;
}

Result<int64_t> EnableAllDisabledForTool(const std::string& tool) {
  int64_t count = 0;
  // Walks a snapshot without holding the lock, since EnableSkill takes it for each entry. An entry
  // that another call enabled meanwhile still counts, because EnableSkill reports success when
  // there is no record.
  for (const auto& e : LoadDisabledStore()) {
    if (e.tool != tool) continue;
    if (auto st = EnableSkill(e.original_path); !st) return Fail(st.error());
    ++count;
  }
  return count;
}

}  // namespace qb::skills
