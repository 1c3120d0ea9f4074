// Watches the synced files where they are (the folder of each, not whole
// tool trees) and reports each file once its write is complete: after the
// writer closed it or renamed it into place, and after a short quiet spell
// so that a writer working in chunks is reported once, with its whole
// content. A file still open for writing is reported only after a long
// quiet spell. Folders that do not exist yet are watched once they appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "skills/watcher.h"

namespace qb::sync {

struct FileWatchOptions {
  std::chrono::milliseconds settle{400};       // quiet spell after a close or rename
  std::chrono::milliseconds open_quiet{8000};  // quiet spell for a file left open
};

class SyncedFileWatch {
 public:
  using Notify = std::function<void(const std::string& abs_path)>;

  // Starts watching nothing; `notify` runs on the watch's own thread, one
  // call at a time.
  static Result<std::unique_ptr<SyncedFileWatch>> Start(Notify notify, FileWatchOptions options = {});
  ~SyncedFileWatch();
  SyncedFileWatch(const SyncedFileWatch&) = delete;
  SyncedFileWatch& operator=(const SyncedFileWatch&) = delete;

  // Adds files (absolute paths) to the watched set. Adding one twice is harmless.
  void WatchFiles(const std::vector<std::string>& abs_paths);
  // No notification runs once this returns. Safe to call twice.
  void Stop();

 private:
  SyncedFileWatch(Notify notify, FileWatchOptions options);
  void OnEvent(const std::string& path, const std::string& op);
  void Loop();

  Notify notify_;
  FileWatchOptions options_;
  std::unique_ptr<skills::Watcher> watcher_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::set<std::string> files_;
  std::set<std::string> dirs_;
  std::map<std::string, std::chrono::steady_clock::time_point> due_;  // path -> when to report it
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qb::sync
