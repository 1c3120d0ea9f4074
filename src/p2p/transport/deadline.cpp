/*
 * Arms one timer at construction and keeps the expiry flag and cancel action in shared state.
 * Whether the timer or ExpireNow gets there first, the action is emptied before it runs, so it
 * runs once.
 */
#include "p2p/transport/deadline.h"

namespace qb::p2p {

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d)
    : st_(std::make_shared<State>(ex)) {
  // Far-off limits are capped so the time point cannot overflow.
  const auto cap = std::chrono::hours(24 * 365);
  if (d > cap) d = cap;
  if (d < std::chrono::steady_clock::duration::zero()) d = {};
  st_->timer.expires_after(d);
  // The handler holds its own reference to the state, since it can run after the Deadline is
  // destroyed.
  st_->timer.async_wait([s = st_](const asio::error_code& ec) {
    if (ec) return;
    s->expired = true;
    if (s->action) {
      auto a = std::move(s->action);
      s->action = nullptr;
      a();
    }
  });
}

Deadline::~Deadline() {
  st_->action = nullptr;
  st_->timer.cancel();
}

void Deadline::OnExpire(std::function<void()> fn) {
  if (st_->expired) {
    if (fn) fn();
    return;
  }
  st_->action = std::move(fn);
}

void Deadline::ExpireNow() {
  if (st_->expired) return;
  st_->expired = true;
  st_->timer.cancel();
  if (st_->action) {
    auto a = std::move(st_->action);
    st_->action = nullptr;
    a();
  }
}

}  // namespace qb::p2p
