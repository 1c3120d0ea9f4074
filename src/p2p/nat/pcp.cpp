#include "p2p/nat/pcp.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>

namespace qb::p2p {
namespace {

using namespace portmap_wire;

constexpr uint8_t kVersion = 2;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kUnsuppVersion = 1;
constexpr size_t kHeaderSize = 24;
constexpr size_t kMapSize = kHeaderSize + 36;
constexpr uint8_t kIpTcp = 6;
constexpr uint8_t kIpUdp = 17;

// IPv4 addresses travel as IPv4-mapped IPv6 (::ffff:a.b.c.d); the all-zero
// IPv4 address there means "no preference".
void PutMapped(uint8_t* p, in_addr a) {
  std::memset(p, 0, 16);
  p[10] = 0xff;
  p[11] = 0xff;
  std::memcpy(p + 12, &a.s_addr, 4);
}

bool IsMapped(const uint8_t* p) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(p, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

PcpNonce NewPcpNonce() {
  PcpNonce n{};
  if (RAND_bytes(n.data(), static_cast<int>(n.size())) != 1) {
    // Without randomness a predictable nonce still identifies our mapping
    // to the gateway; it only weakens off-path spoofing protection.
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return n;
}

std::string PcpResultText(uint8_t code) {
  switch (code) {
    case 0: return "success";
    case 1: return "unsupported version";
    case 2: return "not authorized";
    case 3: return "malformed request";
    case 4: return "unsupported opcode";
    case 5: return "unsupported option";
    case 6: return "malformed option";
    case 7: return "network failure";
    case 8: return "no resources";
    case 9: return "unsupported protocol";
    case 10: return "user exceeded quota";
    case 11: return "cannot provide external";
    case 12: return "address mismatch";
    case 13: return "excessive remote peers";
  }
  return "result code " + std::to_string(code);
}

Result<PcpMapping> PcpMap(const PortMapOptions& opts, const PcpRequest& req, std::stop_token stop) {
  auto sock = GatewaySocket::Open(opts, "pcp");
  if (!sock) return std::unexpected(sock.error());
  const uint8_t proto = req.protocol == MapProtocol::kTcp ? kIpTcp : kIpUdp;

  uint8_t msg[kMapSize] = {};
  msg[0] = kVersion;
  msg[1] = kOpMap;
  Put32(msg + 4, req.lifetime);
  // The gateway compares this with the datagram's source to detect a NAT
  // between us (ADDRESS_MISMATCH).
  PutMapped(msg + 8, sock->local_address());
  uint8_t* map = msg + kHeaderSize;
  std::memcpy(map, req.nonce.data(), req.nonce.size());
  map[12] = proto;
  Put16(map + 16, req.internal_port);
  Put16(map + 18, req.external_port);
  in_addr suggested{};
  if (!req.external_address.empty() && inet_pton(AF_INET, req.external_address.c_str(), &suggested) != 1)
    return Fail("pcp: bad suggested external address " + req.external_address);
  PutMapped(map + 20, suggested);

  auto r = sock->Exchange(
      std::span<const uint8_t>(msg, sizeof msg),
      [&](std::span<const uint8_t> b) {
        // A NAT-PMP gateway answers any other version in its own form:
        // version 0, result 1 (unsupported version), and opcode 0 as RFC 6886
        // draws it or our opcode + 128 as many gateways send it.
        if (b.size() >= 4 && b[0] == 0)
          return (b[1] == 0 || b[1] == (kOpMap | kResponseBit)) && Get16(b.data() + 2) == 1;
        if (b.size() < kHeaderSize || b.size() % 4 != 0 || b[1] != (kOpMap | kResponseBit)) return false;
        // An older PCP version names itself in the version field.
        if (b[3] == kUnsuppVersion) return true;
        if (b[0] != kVersion) return false;
        // Short error answers carry no nonce to check; a full answer must be
        // about our request, or it is stale or forged.
        if (b.size() < kMapSize) return b[3] != 0;
        const uint8_t* m = b.data() + kHeaderSize;
        return std::memcmp(m, req.nonce.data(), req.nonce.size()) == 0 && m[12] == proto &&
               Get16(m + 16) == req.internal_port;
      },
      stop);
  if (!r) return std::unexpected(r.error());
  const auto& b = *r;
  if (b[0] == 0 || b[3] == kUnsuppVersion) return Fail(std::string(kPcpUnsupportedVersion));
  if (b[3] != 0) return Fail("pcp: " + PcpResultText(b[3]));
  const uint8_t* m = b.data() + kHeaderSize;
  PcpMapping out;
  out.protocol = req.protocol;
  out.internal_port = req.internal_port;
  out.lifetime = Get32(b.data() + 4);
  out.epoch = Get32(b.data() + 8);
  out.external_port = Get16(m + 18);
  if (req.lifetime == 0) return out;  // deleted: the rest says nothing
  if (out.lifetime == 0 || out.external_port == 0) return Fail("pcp: mapping not granted");
  if (!IsMapped(m + 20)) return Fail("pcp: external address is not IPv4");
  in_addr ext{};
  std::memcpy(&ext.s_addr, m + 32, 4);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &ext, text, sizeof text)) return Fail("pcp: bad external address");
  out.external_address = text;
  return out;
}

}  // namespace qb::p2p
