#include "teamserver/team_path.h"

#include "core/paths.h"
#include "core/utf8.h"
#include "skills/registry.h"
#include "skills/text.h"

namespace qb::teamserver {

Result<PathInfo> CheckTeamPath(std::string_view path) {
  if (path.empty()) return Fail("path is empty");
  if (path.size() > 1024) return Fail("path is too long");
  if (path.front() == '/') return Fail("path must be relative to the home directory");
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return Fail("path contains a control character");
  if (path.find('\\') != std::string_view::npos) return Fail("path contains a backslash");
  if (!ValidUtf8(path)) return Fail("path is not valid UTF-8");
  // Every segment must be a plain name: no "", "." or "..", so the path is
  // already clean and cannot climb out of the home directory.
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "..") return Fail("path leaves the home directory");
    if (seg.empty() || seg == ".") return Fail("path is not clean");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Classification looks for "/.claude/..." anywhere; the leading "/" stands
  // for the home directory the path is relative to.
  auto cls = skills::Classify("/" + std::string(path));
  if (cls.tool == "unknown") return Fail("path is not a place of any known tool");
  PathInfo info{cls.tool, cls.category, {}};
  std::string base = Base(path);
  if (Lower(base) == "skill.md") {
    std::string dir = Dir(path);
    info.name = dir == "." ? base : Base(dir);
  } else {
    info.name = StripExt(base);
    if (info.name.empty()) info.name = base;
  }
  return info;
}

bool IsKnownTool(std::string_view tool) {
  for (const auto& t : skills::KnownTools())
    if (t.id == tool) return true;
  return false;
}

bool IsKnownCategory(std::string_view c) {
  return c == "config" || c == "rule" || c == "agent" || c == "command" || c == "skill";
}

}  // namespace qb::teamserver
