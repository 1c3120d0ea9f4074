/*
 * Reads the system's wall clock in whole seconds, directly or through one shared Clock object
 * built on first use.
 */
#include "core/clock.h"

#include <ctime>

namespace qb {

namespace {
class RealClock final : public Clock {
 public:
  int64_t NowUnix() const override { return static_cast<int64_t>(time(nullptr)); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock c;
  return c;
}

int64_t UnixNow() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace qb
