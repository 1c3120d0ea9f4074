// Multiaddrs in their text ("/ip4/127.0.0.1/tcp/4001") and binary forms, for
// ip4, ip6, tcp, udp, quic-v1, p2p, p2p-circuit, dns, dns4, dns6 and dnsaddr.
// Parsing refuses unknown protocols, bad values and trailing garbage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "p2p/codec/bytes.h"

namespace qb::p2p {

enum class Proto : uint32_t {
  kIp4 = 4,
  kTcp = 6,
  kIp6 = 41,
  kDns = 53,
  kDns4 = 54,
  kDns6 = 55,
  kDnsaddr = 56,
  kUdp = 273,
  kP2pCircuit = 290,
  kP2p = 421,
  kQuicV1 = 461,
};

struct MultiaddrComponent {
  Proto proto;
  Bytes value;  // binary value; empty for protocols without one
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteView bytes);

  std::string ToString() const;
  Bytes ToBytes() const;
  const std::vector<MultiaddrComponent>& components() const { return parts_; }
  bool empty() const { return parts_.empty(); }

  // The peer ID bytes of a trailing /p2p component, if any.
  std::optional<Bytes> PeerIdBytes() const;
  // This address without a trailing /p2p component.
  Multiaddr WithoutPeerId() const;
  Multiaddr With(MultiaddrComponent c) const;

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrComponent> parts_;
};

// The protocol's text name ("ip4", "quic-v1").
std::string_view ProtoName(Proto p);

}  // namespace qb::p2p
