#include "app/app.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/sync_runtime.h"
#include "core/safe_write.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "skills/scan_cache.h"
#include "skills/scanner.h"
#include "skills/settings.h"
#include "skills/watcher.h"
#include "team/manager.h"

namespace qb::app {

App::App()
    : scan_cache_(std::make_unique<skills::ScanCache>()),
      sync_(std::make_unique<SyncRuntime>()),
      team_(std::make_unique<team::TeamManager>(
          mu_, [this](const std::string& name, const Json& payload) { Emit(name, payload); })) {}
App::~App() { Shutdown(); }

void MigrateDataDir() {
  std::string home = HomeDir();
  if (home.empty()) return;
  std::string legacy = Join(home, ".tessel");
  std::string dest = Join(home, ".quillbay");
  if (!IsDir(legacy)) return;
  if (Stat(dest)) return;
  if (std::rename(legacy.c_str(), dest.c_str()) == 0) {
    Logf("migrated data directory: {} -> {}", legacy, dest);
  } else {
    Logf("data dir migration failed (will retry next launch): {}", SysError("rename", legacy, errno));
  }
}

void App::Startup(Shell* shell) {
  Prepare(shell);
  StartSubsystems();
}

void App::Prepare(Shell* shell) {
  shell_ = shell;
  MigrateDataDir();
  // What writes killed in an earlier run left beside the stores.
  RemoveStaleTempFiles(ConfigDir());
  auto w = skills::NewWatcher([this](const std::string& path, const std::string& op) { OnWatchEvent(path, op); });
  if (w) {
    watcher_ = std::move(*w);
    watcher_->Start();
  }
}

void App::StartSubsystems() {
  for (auto& s : subsystems_)
    if (s.start) s.start();
}

bool App::BeforeClose() {
  if (!skills::LoadSettings().run_in_background) return false;
  if (shell_) shell_->Hide();
  return true;
}

void App::Shutdown() {
  for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it)
    if (it->stop) it->stop();
  subsystems_.clear();
  if (watcher_) watcher_->Stop();
}

void App::AddSubsystem(Subsystem s) { subsystems_.push_back(std::move(s)); }

void App::SetLocalChangeHandler(std::function<void(const std::string&)> fn) { on_local_change_ = std::move(fn); }

void App::EmitSkillsChanged() { Emit("skills-changed", std::nullopt); }

void App::Emit(std::string_view name, const std::optional<Json>& payload) {
  if (shell_) shell_->Emit(name, payload);
}

void App::OnWatchEvent(const std::string& path, const std::string& op) {
  Json payload = Json::object();
  payload["path"] = path;
  payload["op"] = op;
  Emit("file-changed", payload);
}

void App::NotifyLocalChange(const std::string& path) {
  if (on_local_change_) on_local_change_(path);
}

void App::AddDirectory(const std::string& dir) {
  std::lock_guard g(mu_);
  if (std::find(extra_dirs_.begin(), extra_dirs_.end(), dir) != extra_dirs_.end()) return;
  extra_dirs_.push_back(dir);
  if (watcher_) (void)watcher_->Add(dir);
}

void App::RemoveDirectory(const std::string& dir) {
  std::lock_guard g(mu_);
  std::erase(extra_dirs_, dir);
}

std::vector<std::string> App::ExtraDirs() {
  std::lock_guard g(mu_);
  return extra_dirs_;
}

void App::WarmScanCache() { (void)skills::Scan(ScanDirs(), scan_cache_.get(), true, true); }

std::vector<std::string> App::ScanDirs() {
  std::vector<std::string> dirs = ExtraDirs();
  for (auto& p : skills::CustomScanPaths(skills::LoadSettings())) dirs.push_back(std::move(p));
  return dirs;
}

}  // namespace qb::app
