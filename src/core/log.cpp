#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "core/strings.h"

namespace qb {

static std::atomic<LogSink> g_sink{nullptr};

void SetLogSink(LogSink sink) { g_sink.store(sink); }


std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

void LogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.reserve(n + text.size() + 1);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Control characters other than tab are escaped so one call stays one
  // line; backslashes are left as they are (unlike EscapeForLog).
  for (char ch : text) {
    if (IsControlChar(ch) && ch != '\t') AppendEscaped(line, std::string_view(&ch, 1), false);
    else line += ch;
  }
  line += '\n';
  if (LogSink s = g_sink.load()) {
    s(line);
    return;
  }
  // One write call per line keeps concurrent lines from interleaving.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

}  // namespace qb
