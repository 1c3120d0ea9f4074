#include "p2p/protocols/identify.h"

#include "p2p/codec/pb.h"

namespace qb::p2p {

Bytes EncodeIdentify(const IdentifyMessage& m) {
  PbWriter w;
  w.Bytes(1, m.public_key);
  for (const auto& a : m.listen_addrs) w.Bytes(2, a.ToBytes());
  for (const auto& p : m.protocols) w.String(3, p);
  if (m.observed_addr) w.Bytes(4, m.observed_addr->ToBytes());
  w.String(5, m.protocol_version);
  w.String(6, m.agent_version);
  return w.Take();
}

Result<IdentifyMessage> DecodeIdentify(ByteView b) {
  if (b.size() > kIdentifyMaxMessage) return Fail("identify: message too large");
  IdentifyMessage m;
  PbReader r(b);
  PbField f;
  for (;;) {
    auto more = r.Next(f);
    if (!more) return Wrap("identify", more.error());
    if (!*more) break;
    if (f.wire_type != 2) continue;
    switch (f.number) {
      case 1:
        m.public_key.assign(f.bytes.begin(), f.bytes.end());
        break;
      case 2:
        if (auto a = Multiaddr::FromBytes(f.bytes); a && m.listen_addrs.size() < 64) m.listen_addrs.push_back(*a);
        break;
      case 3:
        if (m.protocols.size() < 256 && f.bytes.size() <= 1024) m.protocols.emplace_back(AsText(f.bytes));
        break;
      case 4:
        if (auto a = Multiaddr::FromBytes(f.bytes)) m.observed_addr = *a;
        break;
      case 5:
        m.protocol_version = std::string(AsText(f.bytes.first(std::min<size_t>(f.bytes.size(), 256))));
        break;
      case 6:
        m.agent_version = std::string(AsText(f.bytes.first(std::min<size_t>(f.bytes.size(), 256))));
        break;
      default:
        break;
    }
  }
  return m;
}

}  // namespace qb::p2p
