// The connection cap of the HTTP server. The library hands every accepted
// connection to a task queue; this one runs each on its own worker (made on
// demand, kept for reuse) and, once `cap` connections are open, makes the
// accept loop wait until one closes. Further clients then wait in the
// kernel's listen backlog instead of costing the process a descriptor.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qb::teamserver {

class CappedQueue : public httplib::TaskQueue {
 public:
  explicit CappedQueue(size_t cap) : cap_(cap) {}
  ~CappedQueue() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Wakes an accept loop blocked on the cap so the server can stop.
  void Release();

 private:
  void Work();

  size_t cap_;
  std::mutex mu_;
  std::condition_variable slot_cv_;  // a connection ended
  std::condition_variable job_cv_;   // a job arrived
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t active_ = 0;  // jobs queued or running
  size_t idle_ = 0;    // workers waiting for a job
  bool stopping_ = false;
};

}  // namespace qb::teamserver
