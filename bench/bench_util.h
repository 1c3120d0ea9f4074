// Timing helpers shared by the benchmarks: medians of interleaved runs, so a
// result and its anchor see the same machine load. CPU time is reported
// beside wall time because it stays meaningful on a busy machine.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" char** environ;

namespace qb::bench {

inline double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double CpuSeconds(const struct rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// CPU time of this process, all threads.
inline double ProcessCpu() {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
  double wall;  // median seconds
  double cpu;   // median CPU seconds (this process plus what the task reports)
};

// A task returns the CPU seconds it spent outside this process (a child's).
using Task = std::function<double()>;

// Runs each task `runs` times, alternating, after one warm-up round.
inline std::vector<Timing> InterleavedMedians(const std::vector<Task>& fs, int runs) {
  for (const auto& f : fs) f();
  std::vector<std::vector<double>> wall(fs.size()), cpu(fs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < fs.size(); ++k) {
      double c0 = ProcessCpu();
      double child = 0;
      wall[k].push_back(Seconds([&] { child = fs[k](); }));
      cpu[k].push_back(ProcessCpu() - c0 + child);
    }
  }
  std::vector<Timing> out;
  for (size_t k = 0; k < fs.size(); ++k) out.push_back({Median(wall[k]), Median(cpu[k])});
  return out;
}

// Runs a program (looked up in PATH) with its standard output sent to
// /dev/null and waits for it. Returns its exit status (-1 if it could not
// run or was killed) and stores the CPU time it used.
inline int RunChild(std::vector<std::string>& args, double* cpu = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru;
  ::wait4(pid, &status, 0, &ru);
  if (cpu) *cpu = CpuSeconds(ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunsFromEnv(int def) {
  if (const char* s = std::getenv("QB_BENCH_RUNS")) return std::max(1, std::atoi(s));
  return def;
}

}  // namespace qb::bench
