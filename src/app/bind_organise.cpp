// Bound methods of skill organisation: collections, disabled skills,
// projects and their overrides, recent files and the template gallery.
// Collection edits run under the App's lock; the stores serialise their own
// read-modify-write. "skills-changed" follows the disable/enable and project
// methods only.
#include <cstdint>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/method_table.h"
#include "skills/collections.h"
#include "skills/disabled.h"
#include "skills/projects.h"
#include "skills/recent.h"
#include "skills/templates.h"

namespace qb::app {

namespace {

// Emits "skills-changed" when `st` succeeded; hands `st` on.
Status EmitOnSuccess(App& app, Status st) {
  if (st) app.EmitSkillsChanged();
  return st;
}

// A batch emits only when it succeeded and changed at least one file.
Result<int64_t> EmitOnCount(App& app, Result<int64_t> r) {
  if (r && *r > 0) app.EmitSkillsChanged();
  return r;
}

void BindCollections(App& app, MethodTable& t) {
  t.Bind("GetCollections", [] { return skills::ToJson(skills::LoadCollections()); });
  t.Bind("CreateCollection", [&app](std::string name) {
    std::lock_guard g(app.mu());
    return skills::CreateCollection(name);
  });
  t.Bind("RenameCollection", [&app](std::string id, std::string name) {
    std::lock_guard g(app.mu());
    return skills::RenameCollection(id, name);
  });
  t.Bind("DeleteCollection", [&app](std::string id) {
    std::lock_guard g(app.mu());
    return skills::DeleteCollection(id);
  });
  t.Bind("AddToCollection", [&app](std::string id, std::string path) {
    std::lock_guard g(app.mu());
    return skills::AddToCollection(id, path);
  });
  t.Bind("RemoveFromCollection", [&app](std::string id, std::string path) {
    std::lock_guard g(app.mu());
    return skills::RemoveFromCollection(id, path);
  });
}

void BindDisabled(App& app, MethodTable& t) {
  t.Bind("DisableSkill", [&app](std::string path, std::string tool) {
    return EmitOnSuccess(app, skills::DisableSkill(path, tool));
  });
  t.Bind("EnableSkill", [&app](std::string path) { return EmitOnSuccess(app, skills::EnableSkill(path)); });
  t.Bind("IsSkillDisabled", [](std::string path) { return skills::IsSkillDisabled(path); });
  t.Bind("ListDisabledSkills", [] { return skills::ToJson(skills::ListDisabledSkills()); });
  t.Bind("DisableSkillsForTool", [&app](std::string tool) {
    return EmitOnCount(app, skills::DisableSkillsForTool(tool, app.ScanDirs()));
  });
  t.Bind("EnableAllDisabledForTool", [&app](std::string tool) {
    return EmitOnCount(app, skills::EnableAllDisabledForTool(tool));
  });
}

void BindProjects(App& app, MethodTable& t) {
  t.Bind("ListProjects", [] { return skills::ToJson(skills::LoadProjectStore()); });
  t.Bind("AddProject", [&app](std::string path, std::string name) {
    auto p = skills::AddProject(path, name);
    if (p) app.EmitSkillsChanged();
    return p;
  });
  t.Bind("RemoveProject", [&app](std::string id) { return EmitOnSuccess(app, skills::RemoveProject(id)); });
  t.Bind("RenameProject", [&app](std::string id, std::string name) {
    return EmitOnSuccess(app, skills::RenameProject(id, name));
  });
  t.Bind("ScanProjectSkills", [](std::string project_path) {
    return skills::ProjectSkillsToJson(skills::ScanProjectSkills(project_path));
  });
  t.Bind("SetProjectSkillOverride", [&app](std::string project_path, std::string skill_path, bool disabled) {
    return EmitOnSuccess(app, skills::SetProjectOverride(project_path, skill_path, disabled));
  });
  t.Bind("GetProjectOverrides", [](std::string project_path) {
    return Json(skills::GetProjectOverrides(project_path));
  });
  t.Bind("SelectProjectDirectory", [&app]() -> Result<std::string> {
    if (!app.shell()) return std::string();
    return app.shell()->ChooseDirectory("Pick a project folder");
  });
}

void BindRecentAndTemplates(MethodTable& t) {
  t.Bind("GetRecent", [] { return skills::ToJson(skills::RecentStore{skills::LoadRecent()}); });
  t.Bind("AddRecent", [](std::string path, std::string name, std::string tool) {
    skills::AddRecent(path, name, tool);
  });
  t.Bind("ClearRecent", [] { return skills::ClearRecent(); });

  t.Bind("GetTemplates", [] { return skills::ToJson(skills::GetTemplates()); });
  t.Bind("CreateFromTemplate", [](std::string template_id, std::string name, std::string path) {
    return skills::CreateFromTemplate(template_id, name, path);
  });
}

}  // namespace

void BindOrganise(App& app, MethodTable& t) {
  BindCollections(app, t);
  BindDisabled(app, t);
  BindProjects(app, t);
  BindRecentAndTemplates(t);
}

}  // namespace qb::app
