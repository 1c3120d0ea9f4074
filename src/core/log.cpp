#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

namespace qb {

static std::atomic<LogSink> g_sink{nullptr};

void SetLogSink(LogSink sink) { g_sink.store(sink); }

void LogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (LogSink s = g_sink.load()) {
    s(line);
    return;
  }
  // One write call per line keeps concurrent lines from interleaving.
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

}  // namespace qb
