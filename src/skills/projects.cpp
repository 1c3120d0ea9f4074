/*
 * Maintains two JSON state files, one for pinned projects and one for the skills switched off per
 * project. Each changing function holds its file's lock while it loads, edits and saves; the Load,
 * Save and Get functions take no lock, so a new caller that pairs a load with a save must hold it
 * across both. The files are tied by project path, not by id. ScanProjectSkills only filters scan
 * results and does not consult the overrides.
 */
#include "skills/projects.h"

#include <algorithm>
#include <mutex>

#include "core/paths.h"
#include "core/state_file.h"
#include "core/uuid.h"
#include "skills/scanner.h"

namespace qb::skills {

Json ToJson(const Project& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["path"] = p.path;
  j["name"] = p.name;
  j["addedAt"] = p.added_at;
  return j;
}

Json ToJson(const std::vector<Project>& list) {
  Json a = Json::array();
  for (const auto& p : list) a.push_back(ToJson(p));
  return a;
}

std::string ProjectStorePath() { return StatePath("projects.json"); }
std::string ProjectOverridesPath() { return StatePath("project-overrides.json"); }

std::vector<Project> LoadProjectStore() {
  std::vector<Project> out;
  auto j = ReadStateJson(ProjectStorePath());
  if (!j || !j->is_object()) return out;
  auto it = j->find("projects");
  if (it == j->end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    // Only these four members survive a change, since the loaded list is what gets saved. A field
    // added to Project must be read here and written in ToJson, or the next save drops it.
    out.push_back({JsonString(e, "id"), JsonString(e, "path"), JsonString(e, "name"), JsonInt(e, "addedAt")});
  }
  return out;
}

Status SaveProjectStore(const std::vector<Project>& list) {
  Json store = Json::object();
  store["projects"] = ToJson(list);
  return WriteStateJson(ProjectStorePath(), store, 0644);
}

ProjectOverrideMap LoadProjectOverrides() {
  ProjectOverrideMap out;
  auto j = ReadStateJson(ProjectOverridesPath());
  if (!j || !j->is_object()) return out;
  auto it = j->find("disabledSkills");
  if (it == j->end() || !it->is_object()) return out;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_array()) continue;
    std::vector<std::string> list;
    for (const Json& s : e.value())
      if (s.is_string()) list.push_back(s.get<std::string>());
    // Keeps the rule that a key has at least one skill: [1, null] filters down to nothing and its
    // key is skipped.
    if (!list.empty()) out[e.key()] = std::move(list);
  }
  return out;
}

Status SaveProjectOverrides(const ProjectOverrideMap& map) {
  Json skills = Json::object();  // std::map iterates in ascending key order
  for (const auto& [project, list] : map) {
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s);
    skills[project] = std::move(a);
  }
  Json store = Json::object();
  store["disabledSkills"] = std::move(skills);
  return WriteStateJson(ProjectOverridesPath(), store, 0644);
}

Result<Project> AddProject(const std::string& path, const std::string& name, const Clock& clock) {
  // Taken before the load and held past the save. Otherwise two calls could read the same list,
  // and the later save would drop the project added by the earlier one.
  std::lock_guard lock(StoreLock(ProjectStorePath()));
  std::vector<Project> list = LoadProjectStore();
  // Paths are compared as text, so "/w/app" and "/w/app/" count as two projects.
  for (const auto& p : list)
    if (p.path == path) return Fail("project already pinned: " + path);
  Project p;
  p.id = NewUuid();
  p.path = path;
  p.name = name;
  if (p.name.empty()) p.name = path.empty() ? "." : Base(path);
  p.added_at = clock.NowUnix();
  list.push_back(p);
  // A failed save returns its error instead of the project, so a caller that gets a project knows
  // it was saved.
  if (auto st = SaveProjectStore(list); !st) return Fail(st.error());
  return p;
}

Status RemoveProject(const std::string& id) {
  std::lock_guard lock(StoreLock(ProjectStorePath()));
  std::vector<Project> list = LoadProjectStore();
  auto it = std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.id == id; });
  if (it == list.end()) return {};
  // The overrides are keyed by path and stay in their own file, so pinning the same path again
  // finds its switched-off skills as they were.
  list.erase(it);
  return SaveProjectStore(list);
}

Status RenameProject(const std::string& id, const std::string& name) {
  std::lock_guard lock(StoreLock(ProjectStorePath()));
  std::vector<Project> list = LoadProjectStore();
  auto it = std::find_if(list.begin(), list.end(), [&](const Project& p) { return p.id == id; });
  if (it == list.end()) return {};
  // Stored as given: an empty name is not replaced by the base name as in AddProject.
  it->name = name;
  return SaveProjectStore(list);
}

Status SetProjectOverride(const std::string& project_path, const std::string& skill_path, bool disabled) {
  std::lock_guard lock(StoreLock(ProjectOverridesPath()));
  ProjectOverrideMap map = LoadProjectOverrides();
  std::vector<std::string> list;
  // The map keeps a moved-from list under this key until the end of the function erases the key or
  // assigns the edited list. Saving the map before that point would lose the entries.
  if (auto it = map.find(project_path); it != map.end()) list = std::move(it->second);
  if (disabled) {
    if (std::find(list.begin(), list.end(), skill_path) == list.end()) list.push_back(skill_path);
  } else {
    std::erase(list, skill_path);
  }
  // Switching "/s/a" back on when it is the only entry empties the list, so the key goes too.
  // Erasing a key that was never there does nothing.
  if (list.empty()) map.erase(project_path);
  else map[project_path] = std::move(list);
  return SaveProjectOverrides(map);
}

std::vector<std::string> GetProjectOverrides(const std::string& project_path) {
  ProjectOverrideMap map = LoadProjectOverrides();
  auto it = map.find(project_path);
  return it == map.end() ? std::vector<std::string>{} : it->second;
}

std::vector<Skill> ScanProjectSkills(const std::string& project_path) {
  std::string prefix = project_path;
  // Added only when missing, so "/" stays "/" and does not become "//", which would match no
  // ordinary path.
  if (!HasSuffix(prefix, "/")) prefix += '/';
  std::vector<Skill> out;
  for (Skill& s : Scan({project_path}))
    if (HasPrefix(s.path, prefix)) out.push_back(std::move(s));
  return out;
}

Json ProjectSkillsToJson(const std::vector<Skill>& skills) {
  Json a = Json::array();
  for (const auto& s : skills) a.push_back(ToJson(s));
  return a;
}

}  // namespace qb::skills
