// SearchFiles with a query found nowhere (so every accepted file is searched
// whole) against ripgrep (`rg -i -F`) over the same accepted files, in the
// same run; and ValidateAll over the same fixture.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench_util.h"
#include "fixture.h"
#include "skills/scanner.h"
#include "skills/search.h"
#include "skills/validation.h"

namespace qb::bench {
namespace {

constexpr const char* kQuery = "quillbay-absent-Needle";

struct Setup {
  const Fixture& f = LargeHome();
  std::vector<skills::Skill> list;
  std::vector<std::string> rg_args;
  Setup() {
    ::setenv("HOME", f.home.c_str(), 1);
    list = skills::Scan(f.extra_dirs);
    rg_args = {"rg", "-i", "-F", "--no-messages", "--", kQuery};
    for (const auto& s : list) rg_args.push_back(s.path);
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// Runs rg over the accepted files; its output goes to /dev/null. Returns its
// exit status (1: nothing found) and stores the CPU time it used.
int RunRg(double* cpu = nullptr) { return RunChild(S().rg_args, cpu); }

void BM_SearchFiles(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(skills::SearchFiles(kQuery, S().f.extra_dirs));
}
void BM_SearchSkillList(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(skills::SearchSkillList(kQuery, S().list));
}
void BM_Ripgrep(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(RunRg());
}
void BM_ValidateAll(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(skills::ValidateAll(S().list));
}
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchSkillList)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ValidateAll)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qb::bench

int main(int argc, char** argv) {
  using namespace qb::bench;
  Setup& s = S();
  size_t bytes = 0;
  for (const auto& k : s.list) bytes += k.content.size();
  std::printf("fixture: %zu files, %.1f MB of content\n", s.list.size(), bytes / 1e6);
  int rc = RunRg();
  if (rc != 1) std::printf("warning: rg exit status %d (expected 1: no match)\n", rc);
  if (!qb::skills::SearchFiles(kQuery, s.f.extra_dirs).empty()) std::printf("warning: the query was found\n");
  int runs = RunsFromEnv(15);
  std::vector<Timing> m = InterleavedMedians(
      {[&] { benchmark::DoNotOptimize(qb::skills::SearchFiles(kQuery, s.f.extra_dirs)); return 0.0; },
       [&] {
         double cpu = 0;
         RunRg(&cpu);
         return cpu;
       },
       [&] { benchmark::DoNotOptimize(qb::skills::SearchSkillList(kQuery, s.list)); return 0.0; },
       [&] { benchmark::DoNotOptimize(qb::skills::ValidateAll(s.list)); return 0.0; }},
      runs);
  std::printf("medians of %d interleaved runs (wall / cpu):\n", runs);
  std::printf("SearchFiles (scan + search):  %7.1f ms / %7.1f ms\n", m[0].wall * 1e3, m[0].cpu * 1e3);
  std::printf("rg -i -F (same files):        %7.1f ms / %7.1f ms\n", m[1].wall * 1e3, m[1].cpu * 1e3);
  std::printf("SearchFiles/rg:               %.2f wall, %.2f cpu (target <= 1.0)\n", m[0].wall / m[1].wall,
              m[0].cpu / m[1].cpu);
  std::printf("search of the scanned list:   %7.1f ms / %7.1f ms\n", m[2].wall * 1e3, m[2].cpu * 1e3);
  std::printf("ValidateAll:                  %7.2f ms / %7.2f ms\n", m[3].wall * 1e3, m[3].cpu * 1e3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
