// PCP (RFC 6887) client for MAP requests over GatewaySocket: creating,
// renewing (same nonce, the previous external port suggested) and deleting
// (lifetime 0) a TCP or UDP mapping of one of our IPv4 ports. An answer
// counts only when its nonce, protocol and internal port match the request's.
// A gateway that speaks only NAT-PMP (answering in version 0 form) or an
// older PCP version yields kPcpUnsupportedVersion; other refusals come back
// as "pcp: <the result code's meaning>".
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "p2p/nat/portmap_gateway.h"

namespace qb::p2p {

inline constexpr std::string_view kPcpUnsupportedVersion = "pcp: unsupported version";

using PcpNonce = std::array<uint8_t, 12>;
PcpNonce NewPcpNonce();

struct PcpRequest {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;    // suggested; 0: no preference
  std::string external_address;  // suggested, dotted IPv4; empty: no preference
  uint32_t lifetime = 0;         // seconds; 0 deletes
  PcpNonce nonce{};
};

struct PcpMapping {
  MapProtocol protocol = MapProtocol::kTcp;
  uint16_t internal_port = 0;
  uint16_t external_port = 0;
  std::string external_address;  // dotted IPv4
  uint32_t lifetime = 0;          // seconds granted; 0 after a deletion
  uint32_t epoch = 0;             // the gateway's epoch time
};

// The meaning of a PCP result code ("not authorized").
std::string PcpResultText(uint8_t code);

Result<PcpMapping> PcpMap(const PortMapOptions& opts, const PcpRequest& req, std::stop_token stop = {});

}  // namespace qb::p2p
