// UPnP IGD client (through miniupnpc) for WANIPConnection / WANPPPConnection
// port mappings: finds the IGD from a given root description URL, or else by
// SSDP discovery (multicast, so never under QUILLBAY_SANDBOX=1); then reads
// the external address and adds or deletes TCP / UDP mappings of our LAN
// address's ports. SOAP faults come back as "upnp: ACTION: CODE NAME".
// Calls block (miniupnpc's own time limits, a few seconds) and are not
// thread-safe on one UpnpIgd.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "p2p/nat/portmap_gateway.h"

namespace qb::p2p {

struct UpnpMapping {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t lease = 0;  // seconds; 0: permanent (the IGD takes no leases)
};

class UpnpIgd {
 public:
  // The IGD at opts.igd_url, else the first connected one SSDP finds
  // within opts.ssdp_wait.
  static Result<std::unique_ptr<UpnpIgd>> Find(const PortMapOptions& opts);
  ~UpnpIgd();
  UpnpIgd(const UpnpIgd&) = delete;
  UpnpIgd& operator=(const UpnpIgd&) = delete;

  // Our address as the IGD sees it: the internal client of our mappings.
  const std::string& lan_address() const { return lan_; }

  Result<std::string> ExternalAddress();
  // Maps `external_port` to our `internal_port` for `lease` seconds. An IGD
  // that only takes permanent mappings (error 725) gets one: lease 0.
  Result<UpnpMapping> Map(MapProtocol protocol, uint16_t internal_port, uint16_t external_port, uint32_t lease);
  Status Unmap(MapProtocol protocol, uint16_t external_port);

 private:
  struct Impl;
  explicit UpnpIgd(std::unique_ptr<Impl> impl, std::string lan);

  std::unique_ptr<Impl> impl_;
  std::string lan_;
};

}  // namespace qb::p2p
