/*
 * Runs connection jobs on reusable threads under one mutex: enqueue takes a slot and starts a
 * thread if too few are idle, Work runs the job and returns the slot, and shutdown joins the
 * threads.
 */
#include "teamserver/capped_queue.h"

namespace qb::teamserver {

CappedQueue::~CappedQueue() { shutdown(); }

void CappedQueue::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  slot_cv_.wait(lock, [&] { return active_ < cap_ || stopping_; });
  ++active_;
  jobs_.push_back(std::move(fn));
  // Every queued job gets a worker of its own at once.
  if (jobs_.size() > idle_) threads_.emplace_back([this] { Work(); });
  job_cv_.notify_one();
}

void CappedQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    job_cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping and drained
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs unlocked so that other workers and enqueue can go on; its slot is freed only
    // afterwards, which makes the cap count running jobs.
    lock.unlock();
    fn();
    lock.lock();
    --active_;
    slot_cv_.notify_one();
  }
}

void CappedQueue::Release() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  slot_cv_.notify_all();
}

void CappedQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    slot_cv_.notify_all();
    job_cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace qb::teamserver
