// The one standard log: standard error, each line prefixed with the local
// time as "YYYY/MM/DD HH:MM:SS ". Lines are written whole, thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qb {

// One call writes one line: control characters in `text` (a path with a
// newline, a peer's text) come out escaped, so no caller can forge a line.
void LogLine(std::string_view text);

// `s` with control characters and backslashes written as C escapes ("\n",
// "\x00"), for messages that quote outside text.
std::string EscapeForLog(std::string_view s);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines; nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

}  // namespace qb
