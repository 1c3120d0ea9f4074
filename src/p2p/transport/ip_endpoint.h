// Between multiaddrs and the socket addresses of TCP and QUIC: both carry
// an /ip4 or /ip6 part and a port, and differ only in what follows them.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "p2p/codec/multiaddr.h"

namespace qb::p2p {

struct IpPort {
  asio::ip::address addr;
  uint16_t port = 0;
};

// The address and port of `ma` (a trailing /p2p ignored) when it is exactly
// /ip4|ip6/A/`transport`/PORT followed by the protocols of `tail`.
std::optional<IpPort> IpPortOf(const Multiaddr& ma, Proto transport, std::initializer_list<Proto> tail = {});

// /ip4/A or /ip6/A/`transport`/PORT; IPv4-mapped IPv6 is written as /ip4.
Multiaddr IpMultiaddrOf(const asio::ip::address& addr, Proto transport, uint16_t port);

}  // namespace qb::p2p
