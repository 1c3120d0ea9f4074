/*
 * Turns a peer's addresses into a dial schedule, giving each usable one a start delay. Direct
 * addresses are grouped by scope and transport, alternate between IP families within a group, and
 * start `stagger` apart; relayed ones form a second sequence that begins at `relay_delay`.
 * Addresses that fit neither kind are left out. Results refer to the input by index and are sorted
 * by delay.
 */
#include "p2p/dial_rank.h"

#include <algorithm>

#include "p2p/quic/quic_endpoint.h"
#include "p2p/protocols/relay_msg.h"

namespace qb::p2p {
namespace {

enum class Scope { kLoopback, kPrivate, kPublic };

Scope ScopeOf(const MultiaddrComponent& ip) {
  const Bytes& v = ip.value;
  if (ip.proto == Proto::kIp4 && v.size() == 4) {
    if (v[0] == 127) return Scope::kLoopback;
    if (v[0] == 10) return Scope::kPrivate;
    // Matches second octets 16 to 31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
    if (v[0] == 172 && (v[1] & 0xf0) == 16) return Scope::kPrivate;
    if (v[0] == 192 && v[1] == 168) return Scope::kPrivate;
    if (v[0] == 169 && v[1] == 254) return Scope::kPrivate;
    // Matches second octets 64 to 127.
    if (v[0] == 100 && (v[1] & 0xc0) == 64) return Scope::kPrivate;  // carrier-grade NAT space
    return Scope::kPublic;
  }
  if (ip.proto == Proto::kIp6 && v.size() == 16) {
    if (std::all_of(v.begin(), v.end() - 1, [](uint8_t b) { return b == 0; }) && v[15] == 1) return Scope::kLoopback;
    // The mask ignores the lowest bit, so both fc and fd match.
    if ((v[0] & 0xfe) == 0xfc) return Scope::kPrivate;                   // unique local
    if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return Scope::kPrivate;  // link-local
    return Scope::kPublic;
  }
  return Scope::kPublic;
}

struct Direct {
  size_t index;
  Scope scope;
  bool quic;
  bool v6;
};

// IPv6 and IPv4 taking turns, IPv6 first, each family in the given order.
void Interleave(std::vector<const Direct*> list, std::vector<size_t>& out) {
  std::vector<const Direct*> v6, v4;
  for (const auto* d : list) (d->v6 ? v6 : v4).push_back(d);
  // The longer family goes on alone once the other runs out: IPv6 a, b, c with IPv4 d gives a, d,
  // b, c.
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]->index);
    if (i < v4.size()) out.push_back(v4[i]->index);
  }
}

}  // namespace

std::vector<PlannedDial> RankDials(const std::vector<Multiaddr>& addrs, const DialRankOptions& opts) {
  std::vector<Direct> direct;
  std::vector<size_t> relayed;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (IsCircuitAddr(addrs[i])) {
      relayed.push_back(i);
      continue;
    }
    const Multiaddr plain = addrs[i].WithoutPeerId();
    const auto& p = plain.components();
    // Addresses that begin with a DNS name are dropped here.
    if (p.empty() || (p[0].proto != Proto::kIp4 && p[0].proto != Proto::kIp6)) continue;
    const bool quic = IsQuicAddr(plain);
    // The size test refuses addresses with a further protocol after tcp.
    const bool tcp = p.size() == 2 && p[1].proto == Proto::kTcp;
    if (!quic && !tcp) continue;
    direct.push_back({i, ScopeOf(p[0]), quic, p[0].proto == Proto::kIp6});
  }
  std::vector<size_t> order;
  for (Scope s : {Scope::kPrivate, Scope::kLoopback, Scope::kPublic}) {
    for (bool quic : {true, false}) {
      std::vector<const Direct*> group;
      // Pointers into `direct` stay valid because it no longer grows after the first loop.
      for (const auto& d : direct)
        if (d.scope == s && d.quic == quic) group.push_back(&d);
      Interleave(group, order);
    }
  }
  std::vector<PlannedDial> out;
  // `k` runs on across the groups, so a later group waits for the slots of earlier ones.
  for (size_t k = 0; k < order.size(); ++k) out.push_back({order[k], opts.stagger * static_cast<int>(k), false});
  // Counting restarts for relays. With a stagger of 100 and a relay delay of 250, four direct
  // dials start at 0, 100, 200 and 300, and the first relayed one goes ahead of the fourth.
  for (size_t k = 0; k < relayed.size(); ++k)
    out.push_back({relayed[k], opts.relay_delay + opts.stagger * static_cast<int>(k), true});
  // Direct ones win ties with relayed ones.
  std::stable_sort(out.begin(), out.end(), [](const PlannedDial& a, const PlannedDial& b) { return a.delay < b.delay; });
  return out;
}

}  // namespace qb::p2p
