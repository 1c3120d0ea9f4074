// What the port mapping protocols share: their options, the transport
// protocols a mapping can be for, the IPv4 gateway's address (the given one,
// else the default route's; under QUILLBAY_SANDBOX=1 only a given one), and
// a UDP socket connected to the gateway that sends a request and waits for
// an acceptable answer, retransmitting with a doubling timeout (RFC 6886 and
// RFC 6887 use the same scheme, bounded here by `tries`). Waits end early
// when their stop token is triggered.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qb::p2p {

struct PortMapOptions {
  std::string gateway;          // dotted IPv4; empty: the default route's gateway
  uint16_t gateway_port = 5351;  // PCP and NAT-PMP
  uint32_t lifetime = 7200;     // seconds asked for each mapping (UPnP: lease)
  std::chrono::milliseconds first_timeout{250};
  int tries = 4;                // 250 ms, 500 ms, 1 s, 2 s
  // A UPnP IGD root description ("http://192.168.1.1:5000/rootDesc.xml").
  // Given, the IGD is taken from there without SSDP; empty, SSDP discovery
  // finds it when `find_gateway` allows.
  std::string igd_url;
  std::chrono::milliseconds ssdp_wait{2000};
  // Off unless the caller allows it (never in sandbox mode): without a
  // given gateway or IGD URL, the default route and SSDP are not used.
  bool find_gateway = false;
};

enum class MapProtocol : uint8_t { kTcp, kUdp };

// "tcp" or "udp".
std::string_view ProtocolName(MapProtocol p);

// The gateway of the default IPv4 route in /proc/net/route's text.
Result<std::string> DefaultGatewayFromRoutes(std::string_view route_table);
// The gateway to use for `opts`: the given one, else the default route's
// (only when `find_gateway` allows).
Result<std::string> ResolveGateway(const PortMapOptions& opts);

// A UDP socket connected to the gateway's port: only the gateway's
// datagrams reach it. `label` ("pcp", "nat-pmp") starts its error texts.
class GatewaySocket {
 public:
  // Takes a datagram as the answer (true) or ignores it (false).
  using AcceptFn = std::function<bool(std::span<const uint8_t>)>;

  static Result<GatewaySocket> Open(const PortMapOptions& opts, std::string_view label);
  GatewaySocket(GatewaySocket&& o) noexcept;
  GatewaySocket& operator=(GatewaySocket&&) = delete;
  ~GatewaySocket();

  // Our address on the path to the gateway (the source of our requests).
  in_addr local_address() const { return local_; }

  // Sends `request` up to `tries` times and returns the first datagram
  // `accept` takes; "LABEL: no answer from gateway" when none comes.
  Result<std::vector<uint8_t>> Exchange(std::span<const uint8_t> request, const AcceptFn& accept,
                                        std::stop_token stop = {});

 private:
  GatewaySocket(int fd, in_addr local, const PortMapOptions& opts, std::string_view label);

  int fd_ = -1;
  in_addr local_{};
  std::chrono::milliseconds first_timeout_;
  int tries_;
  std::string label_;
};

// Big-endian fields of the PCP and NAT-PMP messages.
namespace portmap_wire {
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
}  // namespace portmap_wire

}  // namespace qb::p2p
