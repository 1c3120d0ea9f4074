// The one standard log: standard error, each line prefixed with the local
// time as "YYYY/MM/DD HH:MM:SS ". Lines are written whole, thread-safe.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace qb {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines; nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace qb
