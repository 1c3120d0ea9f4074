// Shared by the port mapping tests: log lines captured while a test runs,
// and a PortMapper change callback that keeps the latest addresses.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "p2p/nat/portmap.h"

namespace qb::p2p::testing {

// Every test run is sandboxed; a mapper test makes sure of it, since UPnP
// would otherwise look for an IGD by SSDP multicast.
inline void EnsureSandbox() { ::setenv("QUILLBAY_SANDBOX", "1", 1); }

class LogLines {
 public:
  LogLines() {
    {
      std::lock_guard lock(Mu());
      Lines().clear();
    }
    SetLogSink([](std::string_view line) {
      std::lock_guard lock(Mu());
      Lines().emplace_back(line);
    });
  }
  ~LogLines() { SetLogSink(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool Has(const std::string& text) const {
    std::lock_guard lock(Mu());
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lock(Mu());
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

// The addresses of the latest on_change call, as text, and how many calls.
class ChangeLog {
 public:
  PortMapper::ChangeFn Fn() {
    return [this](std::vector<Multiaddr> addrs) {
      std::lock_guard lock(mu_);
      latest_.clear();
      for (const auto& a : addrs) latest_.push_back(a.ToString());
      ++calls_;
    };
  }
  std::vector<std::string> Latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> latest_;
  int calls_ = 0;
};

}  // namespace qb::p2p::testing
