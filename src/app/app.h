// The one App object: owns the background machinery (watcher, device sync,
// team sync), holds the shell through which events, dialogs and window
// operations go, and runs the start, before-close and shutdown hooks in
// their fixed order. Bound methods live in the bind_*.cpp files, each a thin
// call into a subsystem.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.h"
#include "core/event_sink.h"
#include "core/json.h"

namespace qb::skills {
class ScanCache;
class Watcher;
}
namespace qb::team {
class TeamManager;
}

namespace qb::app {

class MethodTable;
struct SyncRuntime;

// Start and stop steps of a subsystem that the App runs in its hooks.
struct Subsystem {
  std::string name;
  std::function<void()> start;
  std::function<void()> stop;
};

class App final : public EventSink {
 public:
  App();
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Start hook: stores the shell, migrates ~/.tessel, starts the watcher,
  // then the subsystems in the order they were added.
  void Startup(Shell* shell);
  // Startup in two steps, for a shell that shows the files first: Prepare
  // is all that reading them needs; StartSubsystems brings up the rest.
  void Prepare(Shell* shell);
  void StartSubsystems();
  // Before-close hook: true keeps the window (hidden) when RunInBackground.
  bool BeforeClose();
  // Shutdown hook: stops the subsystems in reverse order, then the watcher.
  void Shutdown();

  void AddSubsystem(Subsystem s);
  // Receives the paths of files the program itself wrote (device sync, which
  // watches the synced files on its own for everyone else's writes).
  void SetLocalChangeHandler(std::function<void(const std::string&)> fn);
  // A file this program has just written completely.
  void NotifyLocalChange(const std::string& path);

  void EmitSkillsChanged();
  void Emit(std::string_view name, const std::optional<Json>& payload);
  // The sink the subsystems report through.
  void Emit(std::string_view name, const Json& payload) override { Emit(name, std::optional<Json>(payload)); }
  Shell* shell() const { return shell_; }

  // The App's lock: extra dirs, collection edits, team connect/disconnect.
  std::mutex& mu() { return mu_; }

  void AddDirectory(const std::string& dir);
  void RemoveDirectory(const std::string& dir);
  std::vector<std::string> ExtraDirs();
  // Directories a scan walks besides the standard places: the added ones,
  // then every custom path of the settings.
  std::vector<std::string> ScanDirs();
  // What the listing, validation and search scans have read, so that a
  // rescan reads only the files that changed.
  skills::ScanCache& scan_cache() { return *scan_cache_; }
  // Reads the files into the scan cache ahead of the first listing; only
  // reads, so it may run before the start hook, even in an instance that
  // goes on to hand over to a running one.
  void WarmScanCache();

  // Called by the watcher's task.
  void OnWatchEvent(const std::string& path, const std::string& op);

  // Device sync (node and engine) and team sync, owned here; the start hook
  // brings them up after the watcher, sync before team, and the shutdown
  // hook takes them down in reverse.
  SyncRuntime& sync() { return *sync_; }
  team::TeamManager& team() { return *team_; }

 private:
  Shell* shell_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> extra_dirs_;
  std::unique_ptr<skills::Watcher> watcher_;
  std::unique_ptr<skills::ScanCache> scan_cache_;
  std::vector<Subsystem> subsystems_;
  std::unique_ptr<SyncRuntime> sync_;
  std::unique_ptr<team::TeamManager> team_;
  std::function<void(const std::string&)> on_local_change_;
};

// Moves ~/.tessel to ~/.quillbay when only the former exists.
void MigrateDataDir();

// Binds every bound method of the App into `table`.
void BindAll(App& app, MethodTable& table);

}  // namespace qb::app
