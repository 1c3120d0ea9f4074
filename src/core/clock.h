// Time as whole Unix seconds, behind an interface so that tests of periodic
// and once-a-day work never sleep.
#pragma once

#include <cstdint>

namespace qb {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowUnix() const = 0;
};

// The real clock.
const Clock& SystemClock();
int64_t UnixNow();

// A clock that tests set by hand.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t now) : now_(now) {}
  int64_t NowUnix() const override { return now_; }
  void Set(int64_t now) { now_ = now; }
  void Advance(int64_t secs) { now_ += secs; }

 private:
  int64_t now_;
};

}  // namespace qb
