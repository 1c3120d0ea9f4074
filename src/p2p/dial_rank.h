// The order and timing in which the addresses of one peer are dialled, in
// the manner of happy eyeballs: every address gets a start delay, and the
// dialler starts an address once its delay has passed or at once when no
// earlier dial is still in flight. Direct addresses come first: private
// (LAN, link-local, unique local), then loopback (on another machine it is
// our own, so it only helps peers on this one), then public; within each,
// QUIC before TCP, IPv6 and IPv4 taking turns. Relayed ("/p2p-circuit")
// addresses come after a longer delay, so they are tried while the direct
// ones may still answer. A pure function, so the plan can be checked alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "p2p/codec/multiaddr.h"

namespace qb::p2p {

struct DialRankOptions {
  std::chrono::milliseconds stagger{250};      // between two starts
  std::chrono::milliseconds relay_delay{500};  // before the first relayed address
};

struct PlannedDial {
  size_t index = 0;  // of the address in the input
  std::chrono::milliseconds delay{0};
  bool relayed = false;
};

// The plan for `addrs`, in start order (delays never decrease). Addresses
// that are neither IP with TCP or QUIC nor relayed are left out.
std::vector<PlannedDial> RankDials(const std::vector<Multiaddr>& addrs, const DialRankOptions& opts = {});

}  // namespace qb::p2p
