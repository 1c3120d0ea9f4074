#include "sync/dht_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "p2p/discovery/kad.h"

namespace qb::sync {
namespace {

TEST(BootstrapList, EnvironmentDecides) {
  const char* old_boot = std::getenv("QUILLBAY_BOOTSTRAP");
  const char* old_sandbox = std::getenv("QUILLBAY_SANDBOX");
  std::optional<std::string> saved_boot = old_boot ? std::optional<std::string>(old_boot) : std::nullopt;
  std::optional<std::string> saved_sandbox = old_sandbox ? std::optional<std::string>(old_sandbox) : std::nullopt;
  struct Case {
    std::optional<std::string> boot, sandbox;
    std::vector<std::string> want;
  };
  const std::vector<std::string> defaults(p2p::kDefaultBootstrapPeers.begin(), p2p::kDefaultBootstrapPeers.end());
  const std::vector<Case> cases = {
      {std::string(" /ip4/127.0.0.1/tcp/1/p2p/x , ,/ip6/::1/tcp/2/p2p/y"), std::string("1"),
       {"/ip4/127.0.0.1/tcp/1/p2p/x", "/ip6/::1/tcp/2/p2p/y"}},
      {std::string(""), std::nullopt, {}},
      {std::nullopt, std::string("1"), {}},
      {std::nullopt, std::nullopt, defaults},
      {std::nullopt, std::string("0"), defaults},
  };
  for (const auto& c : cases) {
    if (c.boot) setenv("QUILLBAY_BOOTSTRAP", c.boot->c_str(), 1); else unsetenv("QUILLBAY_BOOTSTRAP");
    if (c.sandbox) setenv("QUILLBAY_SANDBOX", c.sandbox->c_str(), 1); else unsetenv("QUILLBAY_SANDBOX");
    EXPECT_EQ(ConfiguredBootstrapPeers(), c.want);
  }
  if (saved_boot) setenv("QUILLBAY_BOOTSTRAP", saved_boot->c_str(), 1); else unsetenv("QUILLBAY_BOOTSTRAP");
  if (saved_sandbox) setenv("QUILLBAY_SANDBOX", saved_sandbox->c_str(), 1); else unsetenv("QUILLBAY_SANDBOX");
}

}  // namespace
}  // namespace qb::sync
