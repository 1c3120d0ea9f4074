/*
 * Converts between Unix microseconds and RFC 3339 text on top of the core parser and formatter.
 */
#include "teamserver/rfc3339.h"

#include <chrono>

#include <fmt/format.h>

#include "core/rfc3339.h"

namespace qb::teamserver {

std::optional<int64_t> ParseRfc3339Micros(std::string_view s) {
  auto t = ParseRfc3339(s, {.space_means_plus = true, .max_fraction_digits = 9});
  if (!t) return std::nullopt;
  // Digits beyond microseconds are cut, not rounded: 1999 ns gives 1.
  return t->unix_sec * 1000000 + t->nsec / 1000;
}

std::string FormatRfc3339Micros(int64_t micros) {
  // Rounds down for times before 1970 so the fraction stays positive: -1 gives second -1 and
  // fraction 999999.
  const int64_t secs = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  const int64_t frac = micros - secs * 1000000;
  if (frac == 0) return FormatUtcSeconds(secs) + "Z";
  return fmt::format("{}.{:06}Z", FormatUtcSeconds(secs), frac);
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qb::teamserver
