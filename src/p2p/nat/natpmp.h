// NAT-PMP (RFC 6886) client: the gateway's external IPv4 address, and TCP or
// UDP mapping requests and deletions (lifetime 0), over GatewaySocket.
// Refusals come back as "nat-pmp: <the result code's meaning>".
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "p2p/nat/portmap_gateway.h"

namespace qb::p2p {

struct NatPmpMapping {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;  // seconds granted; 0 after a deletion
};

Result<std::string> NatPmpExternalAddress(const PortMapOptions& opts, std::stop_token stop = {});
// Maps `internal_port`, suggesting `external_port`; a lifetime of 0 deletes
// the mapping.
Result<NatPmpMapping> NatPmpMap(const PortMapOptions& opts, MapProtocol protocol, uint16_t internal_port,
                                uint16_t external_port, uint32_t lifetime, std::stop_token stop = {});

}  // namespace qb::p2p
