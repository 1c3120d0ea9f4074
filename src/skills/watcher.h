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
#include <vector>

#include "core/result.h"

namespace qb::skills {

using WatchCallback = std::function<void(const std::string& path, const std::string& op)>;

class Watcher;

struct WatchOptions {
  // Also report the end of a write (a writer closing the file) as
  // "CLOSE_WRITE", for callers that act on complete files only.
  bool close_write = false;
};

// Creates the notifier; fails when the platform refuses (e.g. the per-user
// instance limit). Nothing is watched yet.
Result<std::unique_ptr<Watcher>> NewWatcher(WatchCallback callback, WatchOptions options = {});

// The operation text of an inotify event mask: the names among "CREATE",
// "REMOVE", "WRITE", "RENAME", "CHMOD" that it carries, joined by "|".
std::string WatchOpText(uint32_t mask);

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the direct entries of one directory. Adding it twice is harmless.
  // A directory that does not exist yet is watched once it appears (its
  // nearest existing parent is watched meanwhile, and nothing of the parent
  // is reported); the callback then gets the directory with "CREATE". One
  // that is removed waits for its return the same way.
  Status Add(const std::string& path);
  // Starts the delivering thread; returns at once.
  void Start();
  // Ends the thread and closes the notifier. Once it returns no callback
  // runs. Safe to call twice, before Start, and from the callback itself.
  void Stop();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher(WatchCallback callback, WatchOptions options);
  Watcher(int inotify_fd, int wake_fd, WatchCallback callback, WatchOptions options);
  void Loop();
  void CloseFds();
  uint32_t Mask() const;
  // With mu_ held. Watches `path`, or else its nearest existing parent so
  // that its appearance is seen; true when `path` itself is watched, else
  // `err` holds why not (ENOENT: waiting).
  bool AttachLocked(const std::string& path, int* err);
  // With mu_ held. Adds the waiting directories that exist now; returns them.
  std::vector<std::string> RetryPendingLocked();

  struct Dir {
    std::string path;
    bool wanted = false;  // added by the caller (else only a parent waited on)
  };

  int inotify_fd_;
  int wake_fd_;  // an eventfd that wakes the thread for Stop
  WatchCallback callback_;
  WatchOptions options_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards everything below
  std::unordered_map<int, Dir> dirs_;  // watch descriptor -> directory
  std::vector<std::string> pending_;   // added, but not there yet
  std::thread thread_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace qb::skills
