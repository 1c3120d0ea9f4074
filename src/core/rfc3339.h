// RFC 3339 instants: parsing to UTC and the calendar arithmetic behind
// their text forms. Each user picks its precision and zone rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct UtcInstant {
  int64_t unix_sec = 0;
  int32_t nsec = 0;  // 0..999999999
};

struct Rfc3339Rules {
  // Query strings decode "+" as a space; a space in place of the zone's
  // "+" is then taken as "+".
  bool space_means_plus = false;
  // Longer fractions are refused; digits past the ninth are dropped.
  size_t max_fraction_digits = SIZE_MAX;
};

// "2025-03-14T09:30:05Z", "2025-03-14T09:30:05.25+02:00", ...: a date, a
// time ("T" or "t"), an optional fraction and "Z"/"z" or a numeric offset.
// nullopt when the text is not such a time.
std::optional<UtcInstant> ParseRfc3339(std::string_view text, Rfc3339Rules rules = {});

// "2025-03-14T09:30:05" for Unix seconds, UTC, with no fraction or zone.
std::string FormatUtcSeconds(int64_t unix_sec);

}  // namespace qb
