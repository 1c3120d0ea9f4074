// One script of tests/interop run under node as a child process. Commands go
// to its standard input as JSON lines and each is answered by one JSON line
// ({"ok": true, ...} or {"ok": false, "error": ...}); its first line tells
// who it is: {"peer": PEER_ID, "addrs": [MULTIADDR, ...]}. Dropping the
// object asks the script to quit, then ends it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qb::testing {

inline std::filesystem::path InteropDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
}

// The hex of a 32-byte Ed25519 seed made of `b`, as the scripts take it.
inline std::string SeedHex(uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class JsChild {
 public:
  JsChild() = default;
  JsChild(const JsChild&) = delete;
  JsChild& operator=(const JsChild&) = delete;

  ~JsChild() {
    using namespace std::chrono_literals;
    if (pid_ > 0) {
      (void)Call({{"cmd", "quit"}}, 5s);
      if (to_ >= 0) close(to_);  // end of input stops the ones that missed it
      to_ = -1;
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  // Starts `node SCRIPT ARGS...` in tests/interop and reads its first line.
  bool Start(const std::string& script, const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    const std::string dir = InteropDir().string();
    std::vector<std::string> argv_s{"node", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execvp("node", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto hello = ReadLine(20s);
    if (!hello) return false;
    Json j = ParseJson(*hello);
    if (!j.is_object() || !j["addrs"].is_array()) return false;
    peer = JsonString(j, "peer");
    for (const auto& a : j["addrs"])
      if (a.is_string()) addrs.push_back(a.get<std::string>());
    return true;
  }

  // Sends one command and returns its answer; "ok": false answers are errors.
  Result<Json> Call(const Json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (to_ < 0) return Fail("js child not running");
    const std::string line = DumpJson(cmd) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Fail("write to js child");
    auto reply = ReadLine(limit);
    if (!reply) return std::unexpected(reply.error());
    Json j = ParseJson(*reply);
    if (!j.is_object()) return Fail("bad reply: " + *reply);
    if (!JsonBool(j, "ok")) return Fail(DumpJson(j));
    return j;
  }

  std::string peer;                // from the first line
  std::vector<std::string> addrs;  // likewise

 private:
  Result<std::string> ReadLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("js child did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return Fail("js child exited");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace qb::testing
