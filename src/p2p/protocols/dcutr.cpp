#include "p2p/protocols/dcutr.h"

#include <algorithm>

#include "p2p/codec/pb.h"

namespace qb::p2p {

Bytes EncodeHolePunch(const HolePunchMessage& m) {
  PbWriter w;
  w.Varint(1, static_cast<uint32_t>(m.type));
  for (const auto& a : m.obs_addrs) w.Bytes(2, a.ToBytes());
  return w.Take();
}

Result<HolePunchMessage> DecodeHolePunch(ByteView b) {
  HolePunchMessage m;
  bool has_type = false;
  PbReader r(b);
  PbField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Wrap("holepunch message", more.error());
    if (!*more) break;
    if (f.number == 1 && f.wire_type == 0) {
      if (f.varint != 100 && f.varint != 300) return Fail("holepunch message: unknown type");
      m.type = static_cast<HolePunchType>(f.varint);
      has_type = true;
    } else if (f.number == 2 && f.wire_type == 2) {
      if (auto ma = Multiaddr::FromBytes(f.bytes)) m.obs_addrs.push_back(*ma);
    }
  }
  if (!has_type) return Fail("holepunch message: missing type");
  m.obs_addrs = HolePunchCandidates(m.obs_addrs);
  return m;
}

namespace {

bool IsLoopback(const MultiaddrComponent& ip) {
  if (ip.proto == Proto::kIp4) return ip.value.size() == 4 && ip.value[0] == 127;
  static const Bytes kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.value == kV6Loopback;
}

}  // namespace

std::vector<Multiaddr> HolePunchCandidates(const std::vector<Multiaddr>& addrs) {
  std::vector<Multiaddr> remote, loopback;
  for (const auto& a : addrs) {
    const Multiaddr plain = a.WithoutPeerId();
    const auto& p = plain.components();
    if (p.size() != 2 || p[1].proto != Proto::kTcp) continue;
    if (p[0].proto != Proto::kIp4 && p[0].proto != Proto::kIp6) continue;
    auto& list = IsLoopback(p[0]) ? loopback : remote;
    if (std::find(list.begin(), list.end(), plain) == list.end()) list.push_back(plain);
  }
  auto& out = remote.empty() ? loopback : remote;
  if (out.size() > kMaxHolePunchAddrs) out.resize(kMaxHolePunchAddrs);
  return out;
}

}  // namespace qb::p2p
