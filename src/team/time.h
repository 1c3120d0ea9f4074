// Wall-clock instants for the team state: Unix seconds plus nanoseconds, with
// the zero value meaning "never" (written 0001-01-01T00:00:00Z), and their
// RFC 3339 text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::team {

// 0001-01-01T00:00:00Z in Unix seconds.
inline constexpr int64_t kZeroUnix = -62135596800;

struct Time {
  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;  // 0..999999999

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  static Time FromUnix(int64_t sec, int32_t nsec = 0) { return Time{sec, nsec}; }
  static Time Now();
  friend bool operator==(const Time&, const Time&) = default;
};

// "2025-03-14T09:30:05Z": whole seconds, fraction dropped.
std::string FormatSeconds(const Time& t);
// "2025-03-14T09:30:05.1234567Z": fraction with trailing zeros removed.
std::string FormatNano(const Time& t);
// RFC 3339 with "Z" or a numeric offset and an optional fraction; the result
// is in UTC. nullopt when the text is not such a time.
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace qb::team
