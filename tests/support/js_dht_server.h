// tests/interop/dht_server.mjs (a js-libp2p Kademlia DHT server on
// 127.0.0.1) as a child process speaking JSON lines over pipes, for the
// tests that bootstrap our DHT client from it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "p2p/dnsaddr.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"

namespace qb::p2p::testing {

using namespace std::chrono_literals;

inline std::filesystem::path InteropDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
}

// dht_server.mjs as a child process speaking JSON lines over pipes.
class JsDhtServer {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    const std::string dir = InteropDir().string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::string seed;
      for (int i = 0; i < 32; ++i) seed += "4d";
      execlp("node", "node", "dht_server.mjs", seed.c_str(), static_cast<char*>(nullptr));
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
    auto id = PeerId::Decode(JsonString(j, "peer"));
    if (!id) return false;
    info.first = *id;
    for (const auto& a : j["addrs"])
      if (a.is_string())
        if (auto ma = Multiaddr::Parse(a.get<std::string>())) info.second.push_back(ma->WithoutPeerId());
    return !info.second.empty();
  }

  ~JsDhtServer() {
    if (pid_ > 0) {
      if (to_ >= 0) close(to_);  // end of input stops it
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

  Result<Json> Call(const Json& cmd) {
    const std::string line = DumpJson(cmd) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Fail("write to js");
    auto reply = ReadLine(30s);
    if (!reply) return std::unexpected(reply.error());
    Json j = ParseJson(*reply);
    if (!j.is_object() || !JsonBool(j, "ok")) return Fail("js: " + *reply);
    return j;
  }

  AddrInfo info;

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
      if (left.count() <= 0) return Fail("js did not answer in time");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      const ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return Fail("js exited");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace qb::p2p::testing
