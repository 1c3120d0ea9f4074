// A time limit for a chain of async steps on one io_context thread. When it
// expires it runs the current cancel action (closing a socket, resetting a
// stream), so the step in flight fails at once. Each step installs its own
// action and clears it before the object it aborts goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/transport/async_io.h"

namespace qb::p2p {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Runs `fn` at expiry (at once if already expired); replaces any earlier action.
  void OnExpire(std::function<void()> fn);
  void Clear() { st_->action = nullptr; }
  // Expires now (a dial given up on), running the current action.
  void ExpireNow();
  bool Expired() const { return st_->expired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool expired = false;
    std::function<void()> action;
  };
  std::shared_ptr<State> st_;
};

}  // namespace qb::p2p
