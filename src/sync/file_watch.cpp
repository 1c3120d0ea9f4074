/*
 * Turns raw folder events into one callback per file once its writes have gone quiet. WatchFiles
 * registers the folder of each file, OnEvent gives the file a deadline in due_, and Loop sleeps on
 * its own thread until the earliest deadline, then calls notify_. cv_ wakes Loop early for a new
 * deadline or a stop.
 */
#include "sync/file_watch.h"

#include "core/paths.h"

namespace qb::sync {

namespace {

// Compares whole pieces between bars: "CREATE|CLOSE_WRITE" holds no "WRITE", which a plain
// substring search would find.
bool HasOp(const std::string& ops, std::string_view name) {
  size_t start = 0;
  while (start <= ops.size()) {
    size_t end = ops.find('|', start);
    if (end == std::string::npos) end = ops.size();
    if (std::string_view(ops).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<SyncedFileWatch>> SyncedFileWatch::Start(Notify notify, FileWatchOptions options) {
  std::unique_ptr<SyncedFileWatch> w(new SyncedFileWatch(std::move(notify), options));
  auto watcher = skills::NewWatcher(
      [p = w.get()](const std::string& path, const std::string& op) { p->OnEvent(path, op); },
      skills::WatchOptions{.close_write = true});
  if (!watcher) return std::unexpected(watcher.error());
  w->watcher_ = std::move(*watcher);
  w->watcher_->Start();
  // Events that arrive before this thread runs are not lost, since Loop looks at due_ before it
  // waits. The raw pointer stays valid because the destructor joins the thread.
  w->thread_ = std::thread([p = w.get()] { p->Loop(); });
  return w;
}

SyncedFileWatch::SyncedFileWatch(Notify notify, FileWatchOptions options)
    : notify_(std::move(notify)), options_(options) {}

SyncedFileWatch::~SyncedFileWatch() { Stop(); }

void SyncedFileWatch::Stop() {
  if (watcher_) watcher_->Stop();
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SyncedFileWatch::WatchFiles(const std::vector<std::string>& abs_paths) {
  std::vector<std::string> new_dirs;
  {
    std::lock_guard g(mu_);
    if (stop_) return;
    for (const auto& p : abs_paths) {
      files_.insert(p);
      // Two files in one folder lead to a single Add.
      if (dirs_.insert(Dir(p)).second) new_dirs.push_back(Dir(p));
    }
  }
  for (const auto& d : new_dirs) (void)watcher_->Add(d);  // a missing folder is waited for
}

void SyncedFileWatch::OnEvent(const std::string& path, const std::string& op) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard g(mu_);
    if (dirs_.contains(path)) {
      // A folder that just appeared: its files may have been written before
      // the watch was in place.
      for (const auto& f : files_)
        if (Dir(f) == path) due_[f] = now + options_.settle;
    } else if (files_.contains(path)) {
      // A write in progress only postpones; the close or rename that ends it
      // (or a removal) makes the file due after the short quiet spell.
      const bool writing = HasOp(op, "WRITE") && !HasOp(op, "CLOSE_WRITE");
      // Each event overwrites the deadline. With the defaults, a WRITE at 0 s sets 8 s, and a
      // CLOSE_WRITE at 1 s brings it forward to 1.4 s.
      due_[path] = now + (writing ? options_.open_quiet : options_.settle);
    } else {
      return;
    }
  }
  cv_.notify_all();
}

void SyncedFileWatch::Loop() {
  std::unique_lock g(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(g);
      continue;
    }
    auto next = due_.begin();
    for (auto it = due_.begin(); it != due_.end(); ++it)
      if (it->second < next->second) next = it;
    if (std::chrono::steady_clock::now() < next->second) {
      // After waking, the scan starts over, as the deadline may have moved or another file may now
      // come first.
      cv_.wait_until(g, next->second);
      continue;
    }
    const std::string path = next->first;
    // Erased before the callback, so an event during it schedules a fresh report.
    due_.erase(next);
    // With the lock released, notify_ may itself call WatchFiles.
    g.unlock();
    notify_(path);
    g.lock();
  }
}

}  // namespace qb::sync
