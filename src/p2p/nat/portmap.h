// Keeps TCP and UDP port mappings at the IPv4 gateway for the host's
// listen ports until stopped. Each round tries PCP first (RFC 6887), then
// NAT-PMP (RFC 6886; also when the gateway answers PCP with "unsupported
// version"), then UPnP IGD; the first method that maps the first port maps
// them all, and the next round starts with it. Mappings are renewed at half
// their granted lifetime (permanent UPnP ones at half `lifetime`); a round
// that maps nothing is retried after a minute, then less and less often up
// to 16 minutes. A mapping a round no longer holds (the method
// changed) and every mapping at Stop() is deleted through the method that
// made it. The external addresses ("/ip4/EXT/tcp/P", "/ip4/EXT/udp/P/quic-v1")
// go to `on_change` after every round. Under QUILLBAY_SANDBOX=1 PCP and
// NAT-PMP talk only to a given gateway and UPnP only to a given IGD URL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "p2p/codec/multiaddr.h"
#include "p2p/nat/natpmp.h"
#include "p2p/nat/pcp.h"
#include "p2p/nat/portmap_gateway.h"
#include "p2p/nat/upnp.h"

namespace qb::p2p {

enum class MapMethod : uint8_t { kPcp, kNatPmp, kUpnp };

// "PCP", "NAT-PMP" or "UPnP".
std::string_view MapMethodName(MapMethod m);

struct PortToMap {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t port = 0;
  bool operator==(const PortToMap&) const = default;
};

// A mapping the gateway granted.
struct ActiveMapping {
  PortToMap local;
  MapMethod method = MapMethod::kPcp;
  std::string external_address;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;  // seconds granted; 0: permanent (UPnP)
  PcpNonce nonce{};       // PCP: identifies the mapping for renewal and deletion
};

// "/ip4/EXT/tcp/P" or "/ip4/EXT/udp/P/quic-v1".
Result<Multiaddr> ExternalMultiaddr(const ActiveMapping& m);

class PortMapper {
 public:
  using ChangeFn = std::function<void(std::vector<Multiaddr>)>;
  // TCP ports only.
  PortMapper(PortMapOptions opts, std::vector<uint16_t> tcp_ports, ChangeFn on_change);
  PortMapper(PortMapOptions opts, std::vector<PortToMap> ports, ChangeFn on_change);
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void Start();
  // Ends the current round, deletes the mappings (one try each) and joins
  // the thread. Idempotent.
  void Stop();

  // The mappings held now. After a round that mapped nothing these are the
  // previous round's, kept for renewal or deletion, though not reported.
  std::vector<ActiveMapping> Mappings() const;

 private:
  struct Round {
    std::vector<ActiveMapping> mapped;
    std::vector<std::string> errors;
  };

  void Run();
  Round MapAll();
  Result<ActiveMapping> MapOne(MapMethod method, const PortToMap& port, const std::string& external_address);
  void Unmap(const ActiveMapping& m, const PortMapOptions& opts);
  const ActiveMapping* Held(const PortToMap& port, MapMethod method) const;
  bool WaitFor(std::chrono::steady_clock::duration d);  // false once stopping

  PortMapOptions opts_;
  std::vector<PortToMap> ports_;
  ChangeFn on_change_;
  std::optional<MapMethod> preferred_;  // the method of the last good round
  std::unique_ptr<UpnpIgd> igd_;        // found once, dropped when it fails
  std::vector<ActiveMapping> mapped_;   // written on the mapper's thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::stop_source stopper_;
  std::thread thread_;
};

}  // namespace qb::p2p
