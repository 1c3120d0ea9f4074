// Scan over a large generated home against a floor: a plain walk of the same
// roots (same skipped directories and depth limit) that reads the same
// accepted files and does nothing else. Also the time to encode the result.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "bench_util.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/walk.h"
#include "fixture.h"
#include "skills/scanner.h"

namespace qb::bench {
namespace {

bool Skipped(std::string_view n) {
  return n == ".git" || n == "node_modules" || n == "vendor" || n == ".next" || n == "dist" || n == "build" ||
         n == "__pycache__" || n == "Library" || n == "Applications" || n == "Pictures" || n == "Music" ||
         n == "Movies" || n == ".Trash" || n == ".quillbay";
}

std::vector<std::string> AllRoots(const Fixture& f) {
  std::vector<std::string> roots;
  for (const char* rel : {".claude/agents", ".claude/skills", ".claude/commands", ".gemini/agents", ".kiro/steering",
                          ".kiro/agents", ".amp/skills", ".cursor/rules", ".codex/agents"})
    roots.push_back(Join(f.home, rel));
  roots.insert(roots.end(), f.extra_dirs.begin(), f.extra_dirs.end());
  return roots;
}

// Reads what the scan reads, and nothing else. Returns bytes read.
size_t Floor(const std::vector<std::string>& roots, const std::unordered_set<std::string>& accepted,
             const std::vector<std::string>& fixed) {
  size_t bytes = 0;
  for (const std::string& p : fixed)
    if (auto r = ReadFile(p)) bytes += r->size();
  for (const std::string& root : roots) {
    Walk(root, [&](const WalkEntry& e) {
      if (e.is_dir) {
        if (Skipped(e.name)) return WalkAction::kSkipDir;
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

struct Setup {
  const Fixture& f = LargeHome();
  std::vector<std::string> roots;
  std::unordered_set<std::string> walked;
  std::vector<std::string> fixed;
  Setup() {
    ::setenv("HOME", f.home.c_str(), 1);
    roots = AllRoots(f);
    for (const auto& rec : skills::Scan(f.extra_dirs)) walked.insert(rec.path);
    for (const char* rel : {".claude/CLAUDE.md", ".claude/settings.json", ".claude/settings.local.json",
                            ".claude.json", ".gemini/GEMINI.md", ".gemini/settings.json", ".cursor/mcp.json",
                            ".kiro/settings/mcp.json", ".codex/config.toml", ".amp/settings.json",
                            ".config/amp/settings.json"})
      fixed.push_back(Join(f.home, rel));
    for (const auto& p : fixed) walked.erase(p);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_Scan(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(skills::Scan(S().f.extra_dirs));
}
void BM_Floor(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Floor(S().roots, S().walked, S().fixed));
}
void BM_ScanJson(benchmark::State& st) {
  auto list = skills::Scan(S().f.extra_dirs);
  for (auto _ : st) benchmark::DoNotOptimize(DumpJson(skills::ToJson(list)));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanJson)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  Setup& s = S();
  auto list = qb::skills::Scan(s.f.extra_dirs);
  std::printf("fixture: %zu records, %zu walked accepted files\n", list.size(), s.walked.size());
  int runs = RunsFromEnv(15);
  std::vector<Timing> m = InterleavedMedians(
      {[&] { benchmark::DoNotOptimize(qb::skills::Scan(s.f.extra_dirs)); return 0.0; },
       [&] { benchmark::DoNotOptimize(Floor(s.roots, s.walked, s.fixed)); return 0.0; },
       [&] { benchmark::DoNotOptimize(qb::DumpJson(qb::skills::ToJson(list))); return 0.0; }},
      runs);
  std::printf("medians of %d interleaved runs (wall / cpu):\n", runs);
  std::printf("scan:         %7.1f ms / %7.1f ms\n", m[0].wall * 1e3, m[0].cpu * 1e3);
  std::printf("floor:        %7.1f ms / %7.1f ms\n", m[1].wall * 1e3, m[1].cpu * 1e3);
  std::printf("scan/floor:   %.2f wall, %.2f cpu (target <= 1.5)\n", m[0].wall / m[1].wall, m[0].cpu / m[1].cpu);
  std::printf("JSON encode of the scan: %.1f ms / %.1f ms\n", m[2].wall * 1e3, m[2].cpu * 1e3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
