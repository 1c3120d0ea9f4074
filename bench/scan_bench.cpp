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
#include "floor.h"
#include "skills/scanner.h"

namespace qb::bench {
namespace {

struct Setup {
  const Fixture& f = LargeHome();
  std::vector<std::string> roots;
  std::unordered_set<std::string> walked;
  std::vector<std::string> fixed;
  Setup() {
    ::setenv("HOME", f.home.c_str(), 1);
    roots = ScanRoots(f);
    for (const auto& rec : skills::Scan(f.extra_dirs)) walked.insert(rec.path);
    fixed = FixedFiles(f);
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
  const qb::Json doc = qb::skills::ToJson(list);
  std::printf("JSON text: %.1f MB\n", static_cast<double>(qb::DumpJson(doc).size()) / 1e6);
  int runs = RunsFromEnv(15);
  std::vector<Timing> m = InterleavedMedians(
      {[&] { benchmark::DoNotOptimize(qb::skills::Scan(s.f.extra_dirs)); return 0.0; },
       [&] { benchmark::DoNotOptimize(Floor(s.roots, s.walked, s.fixed)); return 0.0; },
       [&] { benchmark::DoNotOptimize(qb::DumpJson(qb::skills::ToJson(list))); return 0.0; },
       [&] { benchmark::DoNotOptimize(qb::skills::ToJson(list)); return 0.0; },
       [&] { benchmark::DoNotOptimize(qb::DumpJson(doc)); return 0.0; }},
      runs);
  std::printf("medians of %d interleaved runs (wall / cpu):\n", runs);
  std::printf("scan:         %7.1f ms / %7.1f ms\n", m[0].wall * 1e3, m[0].cpu * 1e3);
  std::printf("floor:        %7.1f ms / %7.1f ms\n", m[1].wall * 1e3, m[1].cpu * 1e3);
  std::printf("scan/floor:   %.2f wall, %.2f cpu (target <= 1.5)\n", m[0].wall / m[1].wall, m[0].cpu / m[1].cpu);
  std::printf("JSON encode of the scan: %.1f ms / %.1f ms\n", m[2].wall * 1e3, m[2].cpu * 1e3);
  std::printf("  of which records to JSON values (copied): %.1f ms; values to text: %.1f ms\n", m[3].wall * 1e3,
              m[4].wall * 1e3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
