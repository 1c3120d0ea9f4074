#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "core/hex.h"

namespace qb {

static std::atomic<LogSink> g_sink{nullptr};

void SetLogSink(LogSink sink) { g_sink.store(sink); }

namespace {

void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      AppendHex(out, c);
  }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') out += "\\\\";
    else if (IsControl(c)) AppendEscaped(out, c);
    else out += ch;
  }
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
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsControl(c) && c != '\t') AppendEscaped(line, c);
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
