// Watches single directories (not recursively) with inotify and hands every
// notification to one callback as the path and an operation text such as
// "WRITE" or "CREATE|CHMOD". One background thread delivers them, one call
// at a time, in the kernel's order, until Stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/result.h"

namespace qb::skills {

using WatchCallback = std::function<void(const std::string& path, const std::string& op)>;

class Watcher;

// Creates the notifier; fails when the platform refuses (e.g. the per-user
// instance limit). Nothing is watched yet.
Result<std::unique_ptr<Watcher>> NewWatcher(WatchCallback callback);

// The operation text of an inotify event mask: the names among "CREATE",
// "REMOVE", "WRITE", "RENAME", "CHMOD" that it carries, joined by "|".
std::string WatchOpText(uint32_t mask);

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the direct entries of one directory. Adding it twice is harmless.
  Status Add(const std::string& path);
  // Starts the delivering thread; returns at once.
  void Start();
  // Ends the thread and closes the notifier. Once it returns no callback
  // runs. Safe to call twice, before Start, and from the callback itself.
  void Stop();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher(WatchCallback callback);
  Watcher(int inotify_fd, int wake_fd, WatchCallback callback);
  void Loop();
  void CloseFds();

  int inotify_fd_;
  int wake_fd_;  // an eventfd that wakes the thread for Stop
  WatchCallback callback_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards everything below
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace qb::skills
