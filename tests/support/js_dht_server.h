// tests/interop/dht_server.mjs (a js-libp2p Kademlia DHT server on
// 127.0.0.1) as a child process speaking JSON lines over pipes, for the
// tests that bootstrap our DHT client from it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "p2p/discovery/dnsaddr.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"
#include "support/js_child.h"

namespace qb::p2p::testing {

using namespace std::chrono_literals;

using qb::testing::InteropDir;

// dht_server.mjs as a child process; `info` is its peer ID and addresses.
class JsDhtServer {
 public:
  bool Start() {
    if (!child_.Start("dht_server.mjs", {qb::testing::SeedHex(0x4d)})) return false;
    auto id = PeerId::Decode(child_.peer);
    if (!id) return false;
    info.first = *id;
    for (const auto& a : child_.addrs)
      if (auto ma = Multiaddr::Parse(a)) info.second.push_back(ma->WithoutPeerId());
    return !info.second.empty();
  }

  Result<Json> Call(const Json& cmd) { return child_.Call(cmd, 30s); }

  AddrInfo info;

 private:
  qb::testing::JsChild child_;
};

}  // namespace qb::p2p::testing
