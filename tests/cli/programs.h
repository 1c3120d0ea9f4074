// Runs the programs built beside this test binary with a chosen environment
// and working directory, capturing what they print.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"

extern char** environ;

namespace qb::testing {

inline std::string BuiltProgram(const std::string& name) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return name;
  return Join(Dir(std::string(buf, static_cast<size_t>(n))), name);
}

// The current environment with `set` applied.
inline std::vector<std::string> EnvWith(const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : set) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // read end of its standard output (when piped)
};

// Starts `argv` in `cwd`; standard output goes to `out_path` or, when that is
// empty, to a pipe; standard error to `err_path`.
inline Spawned Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd, const std::string& out_path, const std::string& err_path) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (out_path.empty()) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  Spawned s;
  if (posix_spawn(&s.pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  s.out_fd = pipefd[0];
  return s;
}

struct RunResult {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs to the end; `scratch` is a directory for the captured output.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                     const std::string& scratch) {
  std::string out = Join(scratch, "stdout"), err = Join(scratch, "stderr");
  Spawned s = Spawn(argv, env, cwd, out, err);
  RunResult r;
  if (s.pid < 0) return r;
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out).value_or("");
  r.err = ReadFile(err).value_or("");
  return r;
}

}  // namespace qb::testing
