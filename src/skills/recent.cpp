/*
 * Stores the recently opened files in one JSON state file. AddRecent and ClearRecent hold the
 * store's lock, while LoadRecent and SaveRecent take none. SaveRecent writes whatever list it is
 * given, so the length limit and the uniqueness of paths rest on AddRecent.
 */
#include "skills/recent.h"

#include <mutex>

#include "core/state_file.h"

namespace qb::skills {

Json ToJson(const RecentFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["name"] = f.name;
  j["tool"] = f.tool;
  j["openedAt"] = f.opened_at;
  return j;
}

Json ToJson(const RecentStore& s) {
  Json files = Json::array();
  for (const auto& f : s.files) files.push_back(ToJson(f));
  Json j = Json::object();
  j["files"] = std::move(files);
  return j;
}

std::string RecentFilePath() { return StatePath("recent.json"); }

std::vector<RecentFile> LoadRecent() {
  std::vector<RecentFile> out;
  auto j = ReadStateJson(RecentFilePath());
  if (!j || !j->is_object()) return out;
  auto it = j->find("files");
  if (it == j->end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    out.push_back({JsonString(e, "path"), JsonString(e, "name"), JsonString(e, "tool"), JsonInt(e, "openedAt")});
  }
  return out;
}

Status SaveRecent(const std::vector<RecentFile>& files) {
  return WriteStateJson(RecentFilePath(), ToJson(RecentStore{files}), 0644);
}

void AddRecent(const std::string& path, const std::string& name, const std::string& tool, const Clock& clock) {
  std::lock_guard lock(StoreLock(RecentFilePath()));
  std::vector<RecentFile> old = LoadRecent();
  std::vector<RecentFile> files;
  // Goes in first so that it wins over a stored entry with the same path.
  files.push_back({path, name, tool, clock.NowUnix()});
  for (auto& f : old) {
    // With fifteen stored and a new path, the first fourteen old entries fit and the last falls
    // off.
    if (files.size() >= kMaxRecent) break;
    bool seen = false;  // also drops duplicates a hand-edited file may hold
    for (const auto& g : files) seen = seen || g.path == f.path;
    if (!seen) files.push_back(std::move(f));
  }
  (void)SaveRecent(files);  // recording an opening reports nothing
}

Status ClearRecent() {
  // Without the lock, an AddRecent that had already loaded the list could write the old entries
  // back after the clear.
  std::lock_guard lock(StoreLock(RecentFilePath()));
  return SaveRecent({});
}

}  // namespace qb::skills
