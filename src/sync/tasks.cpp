/*
 * Runs each task on its own thread and joins it later: Spawn reaps those whose done flag is set,
 * and Wait drains the rest.
 */
#include "sync/tasks.h"

namespace qb::sync {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The post-increment leaves the node before splice moves it to the other list.
      if (it->done->load()) finished.splice(finished.end(), tasks_, it++);
      else ++it;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
  reaped_ += finished.size();
}

size_t TaskGroup::Wait() {
  size_t joined = 0;
  for (;;) {
    // Joined outside the lock, so a running task can still call Spawn; the loop then picks up what
    // it added.
    std::list<Task> batch;
    {
      std::lock_guard g(mu_);
      if (tasks_.empty()) return joined + reaped_.exchange(0);
      batch.swap(tasks_);
    }
    for (auto& t : batch) t.thread.join();
    joined += batch.size();
  }
}

}  // namespace qb::sync
