// The floors of the scan: a plain walk of the same roots (same skipped
// directories and depth limit) that reads the same accepted files and does
// nothing else, and the same walk that only takes each accepted file's
// metadata, which is what a rescan of an unchanged tree cannot go below.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/walk.h"
#include "fixture.h"

namespace qb::bench {

inline bool SkippedDirName(std::string_view n) {
  return n == ".git" || n == "node_modules" || n == "vendor" || n == ".next" || n == "dist" || n == "build" ||
         n == "__pycache__" || n == "Library" || n == "Applications" || n == "Pictures" || n == "Music" ||
         n == "Movies" || n == ".Trash" || n == ".quillbay";
}

// The nine scan roots of `home`, then the fixture's extra directories.
inline std::vector<std::string> ScanRoots(const Fixture& f) {
  std::vector<std::string> roots;
  for (const char* rel : {".claude/agents", ".claude/skills", ".claude/commands", ".gemini/agents", ".kiro/steering",
                          ".kiro/agents", ".amp/skills", ".cursor/rules", ".codex/agents"})
    roots.push_back(Join(f.home, rel));
  roots.insert(roots.end(), f.extra_dirs.begin(), f.extra_dirs.end());
  return roots;
}

inline std::vector<std::string> FixedFiles(const Fixture& f) {
  std::vector<std::string> fixed;
  for (const char* rel : {".claude/CLAUDE.md", ".claude/settings.json", ".claude/settings.local.json", ".claude.json",
                          ".gemini/GEMINI.md", ".gemini/settings.json", ".cursor/mcp.json", ".kiro/settings/mcp.json",
                          ".codex/config.toml", ".amp/settings.json", ".config/amp/settings.json"})
    fixed.push_back(Join(f.home, rel));
  return fixed;
}

// Reads what the scan reads, and nothing else. Returns bytes read.
inline size_t Floor(const std::vector<std::string>& roots, const std::unordered_set<std::string>& accepted,
                    const std::vector<std::string>& fixed) {
  size_t bytes = 0;
  for (const std::string& p : fixed)
    if (auto r = ReadFile(p)) bytes += r->size();
  for (const std::string& root : roots) {
    Walk(root, [&](const WalkEntry& e) {
      if (e.is_dir) {
        if (SkippedDirName(e.name)) return WalkAction::kSkipDir;
        size_t slashes = static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/'));
        return slashes > 8 ? WalkAction::kSkipDir : WalkAction::kContinue;
      }
      if (accepted.contains(e.path))
        if (auto r = e.Read()) bytes += r->size();
      return WalkAction::kContinue;
    });
  }
  return bytes;
}

// Walks as Floor does and stats each accepted file (a fixed file through a
// link, as the scan does) without reading it. Returns the files seen.
inline size_t StatFloor(const std::vector<std::string>& roots, const std::unordered_set<std::string>& accepted,
                        const std::vector<std::string>& fixed) {
  size_t files = 0;
  for (const std::string& p : fixed)
    if (Stat(p)) ++files;
  for (const std::string& root : roots) {
    Walk(root, [&](const WalkEntry& e) {
      if (e.is_dir) {
        if (SkippedDirName(e.name)) return WalkAction::kSkipDir;
        size_t slashes = static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/'));
        return slashes > 8 ? WalkAction::kSkipDir : WalkAction::kContinue;
      }
      if (accepted.contains(e.path))
        if (e.Lstat()) ++files;
      return WalkAction::kContinue;
    });
  }
  return files;
}

}  // namespace qb::bench
