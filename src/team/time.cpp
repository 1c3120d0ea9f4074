/*
 * Reads the system clock as whole seconds plus a nanosecond remainder, and turns that pair into
 * RFC 3339 text and back through the core helpers.
 */
#include "team/time.h"

#include <fmt/format.h>

#include <chrono>

#include "core/rfc3339.h"

namespace qb::team {

namespace {

// Rounds toward negative infinity where plain division truncates toward zero, which keeps the
// remainder in Now within 0..999999999 before 1970 too: -1 ns becomes second -1 with nsec
// 999999999.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t sec = FloorDiv(ns, 1'000'000'000);
  return Time{sec, static_cast<int32_t>(ns - sec * 1'000'000'000)};
}

std::string FormatSeconds(const Time& t) { return FormatUtcSeconds(t.unix_sec) + "Z"; }

std::string FormatNano(const Time& t) {
  std::string s = FormatUtcSeconds(t.unix_sec);
  if (t.nsec > 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "Z";
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  auto t = qb::ParseRfc3339(s);
  if (!t) return std::nullopt;
  return Time{t->unix_sec, t->nsec};
}

}  // namespace qb::team
