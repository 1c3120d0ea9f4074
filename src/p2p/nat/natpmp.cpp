/*
 * Asks the gateway for its external IPv4 address or for a port mapping, one request and one
 * matched answer per call. Both public functions build a request and pass it to Transact, which
 * opens a socket, filters the answers and turns a refusal into an error. They then read fields at
 * fixed offsets, relying on the minimum length they asked Transact for.
 */
#include "p2p/nat/natpmp.h"

#include <arpa/inet.h>

#include <cstring>

namespace qb::p2p {
namespace {

using namespace portmap_wire;

constexpr uint8_t kOpExternal = 0;
constexpr uint8_t kOpMapUdp = 1;
constexpr uint8_t kOpMapTcp = 2;

std::string_view ResultText(uint16_t code) {
  switch (code) {
    case 1: return "unsupported version";
    case 2: return "not authorized";
    case 3: return "network failure";
    case 4: return "out of resources";
    case 5: return "unsupported opcode";
  }
  return "unknown result";
}

// Sends `req` and returns the answer to it: version 0, opcode + 128, and
// either an error result or at least `want` bytes for which `fits` holds.
Result<std::vector<uint8_t>> Transact(const PortMapOptions& opts, std::span<const uint8_t> req, size_t want,
                                      const std::function<bool(std::span<const uint8_t>)>& fits,
                                      std::stop_token stop) {
  auto sock = GatewaySocket::Open(opts, "nat-pmp");
  if (!sock) return std::unexpected(sock.error());
  auto r = sock->Exchange(
      req,
      [&](std::span<const uint8_t> b) {
        // The length test comes first because the bytes after it are read unchecked. A TCP mapping
        // request, opcode 2, is answered with 130.
        if (b.size() < 4 || b[0] != 0 || b[1] != static_cast<uint8_t>(req[1] + 128)) return false;
        // A refusal may be shorter than a full answer, so it is accepted before the length and
        // `fits` are checked.
        if (Get16(b.data() + 2) != 0) return true;
        return b.size() >= want && fits(b);
      },
      stop);
  if (!r) return r;
  if (const uint16_t code = Get16(r->data() + 2); code != 0) return Fail("nat-pmp: " + std::string(ResultText(code)));
  return r;
}

}  // namespace

Result<std::string> NatPmpExternalAddress(const PortMapOptions& opts, std::stop_token stop) {
  const uint8_t req[2] = {0, kOpExternal};
  auto r = Transact(opts, req, 12, [](auto) { return true; }, stop);
  if (!r) return std::unexpected(r.error());
  in_addr a{};
  // The bytes are already in network order, as s_addr expects.
  std::memcpy(&a.s_addr, r->data() + 8, 4);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return Fail("nat-pmp: bad external address");
  return std::string(text);
}

Result<NatPmpMapping> NatPmpMap(const PortMapOptions& opts, MapProtocol protocol, uint16_t internal_port,
                                uint16_t external_port, uint32_t lifetime, std::stop_token stop) {
  // Zeroing also sets version 0 and the two bytes before the ports.
  uint8_t req[12] = {};
  req[1] = protocol == MapProtocol::kTcp ? kOpMapTcp : kOpMapUdp;
  Put16(req + 4, internal_port);
  Put16(req + 6, external_port);
  Put32(req + 8, lifetime);
  // An answer about another port belongs to someone else's request.
  auto r = Transact(
      opts, req, 16, [&](std::span<const uint8_t> b) { return Get16(b.data() + 8) == internal_port; }, stop);
  if (!r) return std::unexpected(r.error());
  NatPmpMapping m;
  m.protocol = protocol;
  m.internal_port = Get16(r->data() + 8);
  m.external_port = Get16(r->data() + 10);
  m.lifetime = Get32(r->data() + 12);
  // The gateway may grant another port or a shorter lifetime, and callers must use the returned
  // values. Zeros count as a refusal except when deleting, where a lifetime of 0 is expected.
  if (lifetime > 0 && (m.lifetime == 0 || m.external_port == 0)) return Fail("nat-pmp: mapping not granted");
  return m;
}

}  // namespace qb::p2p
