// NAT-PMP (RFC 6886) client for TCP port mappings at the IPv4 gateway: the
// gateway's external address, mapping requests and deletions over UDP with
// the RFC's doubling retransmission (bounded by `tries`), and a PortMapper
// that maps the host's listen ports, renews them at half their lifetime and
// deletes them when stopped. The gateway is the default route's unless one
// is given; under QUILLBAY_SANDBOX=1 only a given gateway is ever contacted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "p2p/multiaddr.h"

namespace qb::p2p {

struct PortMapOptions {
  std::string gateway;          // dotted IPv4; empty: the default route's gateway
  uint16_t gateway_port = 5351;
  uint32_t lifetime = 7200;     // seconds asked for each mapping
  std::chrono::milliseconds first_timeout{250};
  int tries = 4;                // 250 ms, 500 ms, 1 s, 2 s
};

struct NatPmpMapping {
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;  // seconds granted; 0 after a deletion
};

// The gateway of the default IPv4 route in /proc/net/route's text.
Result<std::string> DefaultGatewayFromRoutes(std::string_view route_table);
// The gateway to use for `opts`: the given one, else the default route's
// (refused under QUILLBAY_SANDBOX=1).
Result<std::string> ResolveGateway(const PortMapOptions& opts);

Result<std::string> NatPmpExternalAddress(const PortMapOptions& opts);
// Maps TCP `internal_port`, suggesting `external_port`; a lifetime of 0
// deletes the mapping.
Result<NatPmpMapping> NatPmpMapTcp(const PortMapOptions& opts, uint16_t internal_port, uint16_t external_port,
                                   uint32_t lifetime);

// Keeps mappings for a set of TCP ports until Stop(). `on_change` gets the
// external addresses ("/ip4/EXT/tcp/PORT") after every change; it runs on
// the mapper's thread.
class PortMapper {
 public:
  using ChangeFn = std::function<void(std::vector<Multiaddr>)>;
  PortMapper(PortMapOptions opts, std::vector<uint16_t> ports, ChangeFn on_change);
  ~PortMapper();
  void Start();
  // Deletes the mappings (one try each) and joins the thread. Idempotent.
  void Stop();

 private:
  void Run();
  bool WaitFor(std::chrono::steady_clock::duration d);  // false once stopping

  PortMapOptions opts_;
  std::vector<uint16_t> ports_;
  ChangeFn on_change_;
  std::vector<NatPmpMapping> mapped_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qb::p2p
