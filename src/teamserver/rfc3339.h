// Times of the change feed: Unix microseconds, read from and written as
// RFC 3339 text in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::teamserver {

// "2025-03-14T09:30:05Z", "2025-03-14T09:30:05.25+02:00", ... (a space in
// place of "+" is taken as "+", since query strings decode "+" as a space).
std::optional<int64_t> ParseRfc3339Micros(std::string_view text);
// "2025-03-14T09:30:05.123456Z"; the fraction is left out when zero.
std::string FormatRfc3339Micros(int64_t micros);
int64_t NowMicros();

}  // namespace qb::teamserver
