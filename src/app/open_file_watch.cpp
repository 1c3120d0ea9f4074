/*
 * Polls the status of one path on a background thread and calls back when it differs from the last
 * one seen. Watch sets path and baseline together under mu_, Loop compares against them, and Stop
 * ends the loop for good.
 */
#include "app/open_file_watch.h"

#include <sys/stat.h>

#include <chrono>

namespace qb::app {

OpenFileWatch::OpenFileWatch(Callback on_change, int interval_ms)
    : on_change_(std::move(on_change)), interval_ms_(interval_ms) {}

OpenFileWatch::~OpenFileWatch() { Stop(); }

OpenFileWatch::Seen OpenFileWatch::Look(const std::string& path) {
  Seen s;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = st.st_size;
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ino = st.st_ino;
  s.dev = st.st_dev;
  return s;
}

void OpenFileWatch::Watch(const std::string& path) {
  Seen now = Look(path);
  std::lock_guard g(mu_);
  if (stopping_) return;
  path_ = path;
  seen_ = now;
  if (!thread_.joinable() && !path.empty()) thread_ = std::thread([this] { Loop(); });
}

void OpenFileWatch::Stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a Stop made inside the callback just sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OpenFileWatch::Loop() {
  std::unique_lock g(mu_);
  while (!stopping_) {
    cv_.wait_for(g, std::chrono::milliseconds(interval_ms_), [this] { return stopping_; });
    if (stopping_ || path_.empty()) continue;
    std::string path = path_;
    g.unlock();
    Seen now = Look(path);
    g.lock();
    // The page may have moved on to another file meanwhile.
    if (stopping_ || path != path_ || now == seen_) continue;
    // Stored before the callback so that one change is reported once; mu_ is released because the
    // callback may call Watch.
    seen_ = now;
    g.unlock();
    on_change_(path);
    g.lock();
  }
}

}  // namespace qb::app
