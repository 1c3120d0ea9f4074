// tests/interop/peer.mjs (a js-libp2p peer that echoes the sync protocol)
// over TCP or QUIC, with its addresses parsed, for the interop tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/codec/multiaddr.h"
#include "support/js_child.h"

namespace qb::p2p::testing {

class JsPeer {
 public:
  // `transport` is "tcp" or "quic".
  explicit JsPeer(std::string transport, uint8_t seed = 0x42) : transport_(std::move(transport)), seed_(seed) {}

  bool Start() {
    if (!child_.Start("peer.mjs", {qb::testing::SeedHex(seed_), transport_})) return false;
    peer_text = child_.peer;
    for (const auto& a : child_.addrs)
      if (auto ma = Multiaddr::Parse(a)) addrs.push_back(*ma);
    return true;
  }

  Result<Json> Call(const Json& cmd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return child_.Call(cmd, limit);
  }

  std::string peer_text;
  std::vector<Multiaddr> addrs;

 private:
  std::string transport_;
  uint8_t seed_;
  qb::testing::JsChild child_;
};

}  // namespace qb::p2p::testing
