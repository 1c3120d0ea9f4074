// A large generated home directory for benchmarks: about 5,000 accepted files
// of 1-8 KB spread over the tools' places (folder skills with auxiliary files
// included), an extra directory of about 100,000 files that are not accepted,
// skipped directories and trees deeper than the scan's depth limit. Built
// once and cached under /tmp, keyed by a version string; deterministic.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"

namespace qb::bench {

struct Fixture {
  std::string home;                     // to be used as $HOME
  std::vector<std::string> extra_dirs;  // passed to Scan after the standard roots
};

namespace fixture_detail {

inline constexpr const char* kVersion = "v1";

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
};

inline const char* const kWords[] = {
    "agent", "review", "code", "test", "build", "deploy", "rule", "style", "format", "lint", "the", "and",
    "for", "when", "always", "never", "prefer", "use", "avoid", "function", "module", "error", "handle",
    "return", "value", "type", "check", "small", "clear", "commit", "branch", "merge", "docs", "api",
    "client", "server", "request", "response", "cache", "Token", "Python", "TypeScript", "Rust", "Go"};

// Text of `size` bytes: an optional frontmatter block, then lines of words;
// every fifteenth file carries a few non-ASCII letters.
inline std::string Text(Rng& r, size_t size, bool frontmatter, int n) {
  std::string s;
  s.reserve(size + 64);
  if (frontmatter)
    s += "---\nname: item-" + std::to_string(n) + "\ndescription: Use when: working on " +
         kWords[r.Below(std::size(kWords))] + "\nmodel: sonnet\n---\n\n";
  if (n % 15 == 0) s += "Caf\xc3\xa9 na\xc3\xafve \xc3\x9c" "ber r\xc3\xa9sum\xc3\xa9\n";
  size_t col = 0;
  while (s.size() < size) {
    const char* w = kWords[r.Below(std::size(kWords))];
    s += w;
    col += std::strlen(w) + 1;
    if (col > 60 + r.Below(40)) {
      s += '\n';
      col = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(size);
  s += '\n';
  return s;
}

inline void Put(const std::string& path, std::string_view data) {
  if (!MakeDirs(Dir(path), 0755) || !WriteFile(path, data, 0644)) {
    std::fprintf(stderr, "fixture: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

inline void Generate(const std::string& root) {
  Rng r{0x9e3779b97f4a7c15ULL};
  const std::string h = root + "/home";
  int n = 0;
  auto accepted = [&](const std::string& path) {
    ++n;
    Put(path, Text(r, 1024 + r.Below(7 * 1024), n % 3 != 0, n));
  };
  // Fixed files.
  for (const char* rel : {".claude/CLAUDE.md", ".claude/settings.json", ".claude/settings.local.json", ".claude.json",
                          ".gemini/GEMINI.md", ".gemini/settings.json", ".cursor/mcp.json", ".kiro/settings/mcp.json",
                          ".codex/config.toml", ".amp/settings.json", ".config/amp/settings.json"})
    accepted(h + "/" + rel);
  // The standard roots, files spread over a few sub-directory levels.
  struct RootSpec {
    const char* dir;
    const char* ext;
    int count;
  };
  const RootSpec roots[] = {{".claude/agents", ".md", 700},  {".claude/commands", ".md", 500},
                            {".gemini/agents", ".md", 300},  {".kiro/steering", ".md", 300},
                            {".kiro/agents", ".json", 200},  {".amp/skills", ".md", 300},
                            {".cursor/rules", ".mdc", 500},  {".codex/agents", ".toml", 200}};
  for (const RootSpec& rs : roots) {
    for (int i = 0; i < rs.count; ++i) {
      std::string sub = i % 4 == 0 ? "" : "/group" + std::to_string(i % 7) + (i % 3 ? "/part" + std::to_string(i % 5) : "");
      accepted(h + "/" + rs.dir + sub + "/file-" + std::to_string(i) + rs.ext);
    }
    Put(h + "/" + rs.dir + "/README.md", "readme\n");
    Put(h + "/" + rs.dir + "/notes.txt", "not accepted\n");
  }
  // Folder skills with auxiliary files.
  for (int i = 0; i < 400; ++i) {
    std::string d = h + "/.claude/skills/skill-" + std::to_string(i);
    accepted(d + "/SKILL.md");
    Put(d + "/scripts/run.sh", "#!/bin/sh\necho run\n");
    Put(d + "/reference/guide.md", "guide\n");
    Put(d + "/data/config.json", "{}\n");
    Put(d + "/README.md", "readme\n");
    if (i % 10 == 0) Put(d + "/node_modules/dep/index.js", "x\n");
  }
  // The extra directory: 100,000 files that are not accepted, about 2,000
  // accepted ones among them, skipped directories and over-deep trees.
  const std::string extra = root + "/projects";
  const char* exts[] = {".js", ".py", ".txt", ".go", ".json", ".md"};
  for (int p = 0; p < 100; ++p) {
    std::string proj = extra + "/project-" + std::to_string(p);
    for (int m = 0; m < 10; ++m) {
      std::string mod = proj + "/src/module-" + std::to_string(m);
      for (int f = 0; f < 100; ++f)
        Put(mod + "/file-" + std::to_string(f) + exts[(f + m) % 6], "content of a source file\n");
    }
    accepted(proj + "/AGENTS.md");
    accepted(proj + "/CLAUDE.md");
    for (int k = 0; k < 12; ++k) accepted(proj + "/.cursor/rules/rule-" + std::to_string(k) + ".mdc");
    for (int k = 0; k < 6; ++k) accepted(proj + "/.claude/agents/agent-" + std::to_string(k) + ".md");
    Put(proj + "/node_modules/pkg/CLAUDE.md", "skipped\n");
    Put(proj + "/.git/HEAD", "ref: refs/heads/main\n");
    std::string deep = proj + "/deep";
    for (int lvl = 1; lvl <= 12; ++lvl) {
      deep += "/level" + std::to_string(lvl);
      Put(deep + "/AGENTS.md", "deep " + std::to_string(lvl) + "\n");
    }
  }
}

}  // namespace fixture_detail

// The fixture, generated on first use (a few seconds) and reused afterwards.
inline const Fixture& LargeHome() {
  static const Fixture f = [] {
    std::string root = std::string("/tmp/qb-bench-fixture-") + fixture_detail::kVersion;
    std::string done = root + "/.complete";
    if (!Exists(done)) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
      std::fprintf(stderr, "generating benchmark fixture in %s ...\n", root.c_str());
      fixture_detail::Generate(root);
      fixture_detail::Put(done, "");
    }
    return Fixture{root + "/home", {root + "/projects"}};
  }();
  return f;
}

// A home of `count` syncable files of `size` bytes spread over the eight
// tools' sync directories (a few sub-directory levels), and nothing else.
// Generated on first use under /tmp and reused; returns the home directory.
inline std::string SyncHome(int count = 10000, size_t size = 10240) {
  std::string root = "/tmp/qb-bench-sync-v1-" + std::to_string(count) + "x" + std::to_string(size);
  std::string done = root + "/.complete";
  if (!Exists(done)) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::fprintf(stderr, "generating sync fixture in %s ...\n", root.c_str());
    fixture_detail::Rng r{0x2545f4914f6cdd1dULL};
    const char* dirs[] = {".claude/agents", ".claude/commands", ".gemini/agents", ".kiro/steering",
                          ".kiro/agents",   ".amp/skills",      ".cursor/rules",  ".codex/agents"};
    for (int i = 0; i < count; ++i) {
      std::string d = root + "/home/" + dirs[i % 8] + "/group-" + std::to_string(i / 8 % 25);
      if (i % 3 == 0) d += "/part-" + std::to_string(i % 4);
      fixture_detail::Put(d + "/file-" + std::to_string(i) + ".md", fixture_detail::Text(r, size - 1, false, i + 1));
    }
    fixture_detail::Put(done, "");
  }
  return root + "/home";
}

}  // namespace qb::bench
