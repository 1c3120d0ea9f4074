/*
 * Checks relay addresses in the order that gives the most specific error, and picks the relay list
 * for the node. ChooseRelays does not validate either list, so validation has to happen
 * separately.
 */
#include "sync/relay_setting.h"

#include <fmt/format.h>

#include "core/endpoints.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/codec/peer_id.h"

namespace qb::sync {

Status ValidateRelayAddr(const std::string& addr) {
  if (addr.empty()) return Fail("relay address is empty");
  auto ma = p2p::Multiaddr::Parse(addr);
  if (!ma) return Fail("relay address " + addr + " is not a multiaddr: " + ma.error());
  auto pid = ma->PeerIdBytes();
  if (!pid) return Fail("relay address " + addr + " must end in /p2p/<peer id>");
  if (auto id = p2p::PeerId::FromBytes(*pid); !id)
    return Fail("relay address " + addr + " has a bad peer id: " + id.error());
  // A relayed address can parse and end in a valid peer id, so it gets past the checks above and
  // needs this one.
  if (addr.find("/p2p-circuit") != std::string::npos)
    return Fail("relay address " + addr + " is itself relayed; name the relay's own address");
  // Catches an address that is nothing but /p2p/ and a peer id: well formed, but with nowhere to
  // dial.
  if (ma->WithoutPeerId().empty()) return Fail("relay address " + addr + " names no network address before /p2p");
  return {};
}

Status ValidateRelayAddrs(const std::vector<std::string>& addrs) {
  if (addrs.size() > kMaxNamedRelays)
    return Fail(fmt::format("at most {} relays can be named ({} given)", kMaxNamedRelays, addrs.size()));
  for (const auto& a : addrs)
    if (auto st = ValidateRelayAddr(a); !st) return st;
  return {};
}

RelayChoice ChooseRelays(const std::vector<std::string>& setting, bool learn_setting) {
  RelayChoice c;
  // The override replaces the setting whole; the two lists are not merged.
  if (auto env = endpoints::Relays(); !env.empty()) {
    c.relays = std::move(env);
    c.from_override = true;
  } else {
    c.relays = setting;
  }
  c.learn = learn_setting && !endpoints::Sandbox();
  return c;
}

}  // namespace qb::sync
