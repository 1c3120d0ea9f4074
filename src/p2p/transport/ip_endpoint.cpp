/*
 * Converts between multiaddrs and the IP address and port that sockets use. Both directions agree
 * on the layout: address bytes first, then a transport component whose value is a two-byte
 * big-endian port.
 */
#include "p2p/transport/ip_endpoint.h"

#include <algorithm>

namespace qb::p2p {

std::optional<IpPort> IpPortOf(const Multiaddr& ma, Proto transport, std::initializer_list<Proto> tail) {
  const Multiaddr plain = ma.WithoutPeerId();
  const auto& p = plain.components();
  // The count is tested first because it guards the p[1] and p.begin() + 2 accesses that follow.
  if (p.size() != 2 + tail.size() || p[1].proto != transport || p[1].value.size() != 2) return std::nullopt;
  // Only the protocols of the tail are compared, not their values.
  if (!std::equal(tail.begin(), tail.end(), p.begin() + 2, [](Proto want, const auto& c) { return c.proto == want; }))
    return std::nullopt;
  // Port bytes 0x0F 0xA1 give 15 * 256 + 161 = 4001.
  const uint16_t port = static_cast<uint16_t>(p[1].value[0] << 8 | p[1].value[1]);
  // The length test keeps the copy within the four-byte array; other lengths end in nullopt.
  if (p[0].proto == Proto::kIp4 && p[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(p[0].value.begin(), p[0].value.end(), b.begin());
    return IpPort{asio::ip::address_v4(b), port};
  }
  if (p[0].proto == Proto::kIp6 && p[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(p[0].value.begin(), p[0].value.end(), b.begin());
    return IpPort{asio::ip::address_v6(b), port};
  }
  return std::nullopt;
}

Multiaddr IpMultiaddrOf(const asio::ip::address& addr, Proto transport, uint16_t port) {
  Multiaddr m;
  if (addr.is_v4() || (addr.is_v6() && addr.to_v6().is_v4_mapped())) {
    const auto b = addr.is_v4() ? addr.to_v4().to_bytes()
                                : asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    m = m.With({Proto::kIp4, Bytes(b.begin(), b.end())});
  } else {
    const auto b = addr.to_v6().to_bytes();
    m = m.With({Proto::kIp6, Bytes(b.begin(), b.end())});
  }
  return m.With({transport, Bytes{static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)}});
}

}  // namespace qb::p2p
