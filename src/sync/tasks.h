// Background tasks of the engine: one thread per task (replies, catch-up
// requests, the start-up rescan). Finished threads are reaped as new ones
// start; Wait joins everything, including tasks started while waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qb::sync {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<void()> fn);
  // Returns how many tasks it joined.
  size_t Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
  std::atomic<size_t> reaped_{0};  // joined by Spawn since the last Wait
};

}  // namespace qb::sync
