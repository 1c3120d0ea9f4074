// Watches the one file the editor has open, wherever it lies (the folder
// watcher leaves the tools' standard places alone), and reports when another
// program changed, replaced or removed it. It looks at the file's status a
// few times a second: one stat call, whatever the editor or the other
// program did (write in place, rename over it, a link retargeted).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qb::app {

class OpenFileWatch {
 public:
  using Callback = std::function<void(const std::string& path)>;
  explicit OpenFileWatch(Callback on_change, int interval_ms = 300);
  ~OpenFileWatch();
  OpenFileWatch(const OpenFileWatch&) = delete;
  OpenFileWatch& operator=(const OpenFileWatch&) = delete;

  // Watches `path` from its state now; "" stops watching. Starts the thread
  // on first use.
  void Watch(const std::string& path);
  // Ends the thread; no callback runs once it returns.
  void Stop();

 private:
  struct Seen {
    bool exists = false;
    off_t size = 0;
    int64_t mtime_ns = 0;
    ino_t ino = 0;
    dev_t dev = 0;
    bool operator==(const Seen&) const = default;
  };
  static Seen Look(const std::string& path);
  void Loop();

  Callback on_change_;
  int interval_ms_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  Seen seen_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qb::app
