// Pinned project directories (~/.quillbay/projects.json) and the per-project
// list of skills switched off for that project (~/.quillbay/
// project-overrides.json, keys in ascending order). Overrides are notes in
// the program's own state: no file moves. Loading never fails; each change
// reads its file fresh and writes it back whole (atomically) under that
// file's own lock.
//
// The App emits "skills-changed" after every successful AddProject,
// RemoveProject, RenameProject and SetProjectOverride (also when the id
// matched nothing); the functions here emit nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "skills/skill.h"

namespace qb::skills {

struct Project {
  std::string id;
  std::string path;  // exactly as passed in; unique among projects
  std::string name;
  int64_t added_at = 0;
};

// project path -> skill paths switched off for it (never an empty list).
using ProjectOverrideMap = std::map<std::string, std::vector<std::string>>;

// Keys "id", "path", "name", "addedAt".
Json ToJson(const Project& p);
// Always an array, [] when empty.
Json ToJson(const std::vector<Project>& list);

std::string ProjectStorePath();
std::string ProjectOverridesPath();

std::vector<Project> LoadProjectStore();
Status SaveProjectStore(const std::vector<Project>& list);
ProjectOverrideMap LoadProjectOverrides();
Status SaveProjectOverrides(const ProjectOverrideMap& map);

// "project already pinned: PATH" when a project has that exact path. An empty
// name becomes the path's base name. The path is not checked.
Result<Project> AddProject(const std::string& path, const std::string& name, const Clock& clock = SystemClock());
// An id that matches nothing succeeds without writing. Overrides stay.
Status RemoveProject(const std::string& id);
Status RenameProject(const std::string& id, const std::string& name);

// disabled: appends the skill path unless listed; otherwise removes every
// copy of it. An emptied list drops the key. Always saves.
Status SetProjectOverride(const std::string& project_path, const std::string& skill_path, bool disabled);
// The project's switched-off skill paths, empty when none.
std::vector<std::string> GetProjectOverrides(const std::string& project_path);

// Scans the standard places plus the project directory and keeps, in scan
// order, the skills whose path lies below the project ("/" appended to the
// prefix, so /w/app never matches /w/app2).
std::vector<Skill> ScanProjectSkills(const std::string& project_path);
// The result for the page: an array, [] when empty (never null).
Json ProjectSkillsToJson(const std::vector<Skill>& skills);

}  // namespace qb::skills
