// Bound methods of the skill library and the single-file operations: listing,
// reading, writing, creating, duplicating, renaming, deleting, frontmatter edits, scan
// directories, folder choosers, settings, search, validation, the update
// check and the window.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/method_table.h"
#include "app/open_file_watch.h"
#include "app/skill_files.h"
#include "app/update_check.h"
#include "build_config.h"
#include "core/file_names.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/trash.h"
#include "skills/projects.h"
#include "skills/registry.h"
#include "skills/scanner.h"
#include "skills/search.h"
#include "skills/settings.h"
#include "skills/validation.h"

namespace qb::app {

namespace {

// The chooser of SelectDirectory and SelectDirectoryForTool: a failed dialog
// reads as cancelled.
std::string ChooseOrEmpty(App& app, std::string_view title) {
  if (!app.shell()) return "";
  auto r = app.shell()->ChooseDirectory(title);
  return r ? *r : "";
}

}  // namespace

void BindSkillFiles(App& app, MethodTable& t) {
  t.Bind("GetVersion", [] { return std::string(build::kVersion); });
  t.Bind("Hide", [&app] {
    if (app.shell()) app.shell()->Hide();
  });
  t.Bind("Show", [&app] {
    if (app.shell()) app.shell()->Show();
  });

  t.Bind("GetKnownTools", [] {
    Json arr = Json::array();
    for (const auto& m : skills::KnownTools()) arr.push_back(skills::ToJson(m));
    return arr;
  });
  t.Bind("GetDefaultFilename", [](std::string tool) { return skills::DefaultFilename(tool); });
  t.Bind("ProposeSkillPath", [](std::string tool, std::string slug) { return skills::ProposedSkillPath(tool, slug); });
  t.Bind("IsScannedPath", [&app](std::string path) { return skills::WouldScan(path, app.ScanDirs()); });
  t.Bind("GetDefaultSubdir", [](std::string tool) { return skills::DefaultSubdir(tool); });
  t.Bind("GetDefaultScanPaths", [] {
    Json j = Json::object();
    for (const auto& [tool, dirs] : skills::DefaultScanPaths()) j[tool] = dirs;
    return j;
  });

  t.Bind("GetSettings", [] { return skills::ToJson(skills::LoadSettings()); });
  t.Bind("SaveSettings", [](Json record) -> Status {
    auto s = skills::SettingsFromJson(record);
    if (!s) return Fail(s.error());
    // The relay fields belong to the sync settings (SaveSyncRelays); the
    // page's copy of them may be older than what is stored.
    const skills::Settings stored = skills::LoadSettings();
    s->relays = stored.relays;
    s->only_named_relays = stored.only_named_relays;
    return skills::SaveSettings(*s);
  });

  // The records' texts come shared from the scan cache with their JSON
  // already written, so an unchanged tree is answered without encoding (or
  // copying) any file's text again.
  t.Bind("GetSkills", [&app] {
    const std::vector<skills::Skill> list = skills::Scan(app.ScanDirs(), &app.scan_cache(), true, true);
    return RawJson{skills::EncodeSkillList(list, RawJson::kRoom), list.size(), RawJson::kRoom};
  });
  // The version the page loaded is optional: without it a save overwrites
  // and answers nothing, as it always did; with it the answer is the version
  // written, or "file changed on disk: PATH". The program's own writes are
  // complete when the call returns: device sync hears of them at once, not
  // from a file event half-way through.
  t.Bind("SaveSkill",
         [&app](std::string path, std::string content, std::optional<std::string> expected) -> Result<Json> {
           auto r = SaveSkill(path, content, expected);
           if (!r) return Fail(r.error());
           app.NotifyLocalChange(path);
           return expected ? Json(std::move(*r)) : Json();
         });
  t.Bind("CreateSkill", [](std::string path, std::string tool, std::string name) {
    return CreateSkill(path, tool, name);
  });
  t.Bind("DeleteSkill", [&app](std::string path) {
    auto r = DeleteSkill(path);
    if (r) app.NotifyLocalChange(path);
    return r;
  });
  // The page deletes by moving to the desktop trash, so that Undo and the
  // file manager can bring the file back.
  t.Bind("TrashSkill", [&app](std::string path) -> Result<Json> {
    auto r = MoveToTrash(path);
    if (!r) return Fail(r.error());
    app.NotifyLocalChange(path);
    Json j = Json::object();
    j["trashName"] = r->trash_name;
    j["originalPath"] = r->original_path;
    return j;
  });
  t.Bind("RestoreTrashedSkill", [](std::string trash_name) { return RestoreFromTrash(trash_name); });
  t.Bind("ReadSkillFile", [](std::string path) { return ReadSkillFile(path); });
  t.Bind("DuplicateSkill", [](std::string path) { return DuplicateSkill(path); });
  // F2 in the tree. The pinned projects count as scanned places: their local
  // files are listed and so may be renamed.
  t.Bind("RenameSkill", [&app](std::string path, std::string new_name) -> Result<std::string> {
    std::vector<std::string> dirs = app.ScanDirs();
    for (const auto& p : skills::LoadProjectStore()) dirs.push_back(p.path);
    auto r = RenameSkill(path, new_name, dirs);
    if (!r) return r;
    app.NotifyLocalChange(path);
    app.NotifyLocalChange(*r);
    app.EmitSkillsChanged();
    return r;
  });
  t.Bind("UpdateSkillMetadata",
         [&app](std::string path, std::map<std::string, std::string> fields, std::optional<std::string> expected)
             -> Result<Json> {
           auto r = UpdateSkillMetadata(path, fields, expected);
           if (!r) return Fail(r.error());
           app.NotifyLocalChange(path);
           return expected ? Json(std::move(*r)) : Json();
         });
  t.Bind("RevealInFinder", [](std::string path) { return RevealInFinder(path); });

  // The editor's open file: "open-file-changed" {path} when another program
  // changes it, so the page can reload a clean editor or warn a dirty one.
  auto watch = std::make_shared<OpenFileWatch>(
      [&app](const std::string& path) { app.Emit("open-file-changed", Json{{"path", path}}); });
  app.AddSubsystem({"open-file-watch", nullptr, [watch] { watch->Stop(); }});
  t.Bind("WatchOpenFile", [watch](std::string path) -> Status {
    if (auto c = CheckPathText(path); !c) return c;
    watch->Watch(path);
    return {};
  });

  t.Bind("AddDirectory", [&app](std::string dir) { app.AddDirectory(dir); });
  t.Bind("RemoveDirectory", [&app](std::string dir) { app.RemoveDirectory(dir); });
  t.Bind("GetExtraDirs", [&app] { return Json(app.ExtraDirs()); });
  t.Bind("SelectDirectory", [&app] { return ChooseOrEmpty(app, "Select directory"); });
  t.Bind("SelectDirectoryForTool", [&app] { return ChooseOrEmpty(app, "Select directory to scan"); });

  t.Bind("SearchSkills", [&app](std::string query) -> Json {
    if (query.empty()) return Json::array();
    auto results = skills::SearchSkillList(query, skills::Scan(app.ScanDirs(), &app.scan_cache(), false, true));
    if (results.empty()) return Json();
    Json arr = Json::array();
    for (const auto& r : results) arr.push_back(skills::ToJson(r));
    return arr;
  });
  t.Bind("ValidateSkills", [&app] {
    Json j = Json::object();
    for (const auto& [path, warnings] : skills::ValidateAll(skills::Scan(app.ScanDirs(), &app.scan_cache(), false, true))) {
      Json arr = Json::array();
      for (const auto& w : warnings) arr.push_back(skills::ToJson(w));
      j[path] = std::move(arr);
    }
    return j;
  });

  t.Bind("CheckForUpdate", [] { return CheckForUpdate(DefaultUpdateCheckConfig()); });
  t.Bind("OpenURL", [&app](std::string url) {
    // Only web addresses leave the program; anything else (file:, custom
    // schemes) could start arbitrary handlers.
    if (!IsWebAddress(url)) {
      // The page may hand anything here: log a bounded, one-line excerpt.
      std::string shown = url.substr(0, 200);
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      Logf("open url refused: {}{}", shown, url.size() > 200 ? "..." : "");
      return;
    }
    if (app.shell()) app.shell()->OpenURL(url);
  });
}

}  // namespace qb::app
