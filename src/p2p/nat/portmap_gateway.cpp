/*
 * Finds the IPv4 gateway and exchanges UDP datagrams with it. Open() resolves the gateway,
 * connects a socket to it and notes the local address the kernel chose; Exchange() then sends a
 * request and polls until the caller's accept function takes an answer, the tries run out or a
 * stop is requested. A GatewaySocket owns its descriptor, and a move hands that over. Exchange()
 * does not interpret the messages, so matching an answer to its request is the accept function's
 * job.
 */
#include "p2p/nat/portmap_gateway.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "core/fs.h"

namespace qb::p2p {

std::string_view ProtocolName(MapProtocol p) { return p == MapProtocol::kTcp ? "tcp" : "udp"; }

Result<std::string> DefaultGatewayFromRoutes(std::string_view table) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    if (!(f >> iface >> dest >> gw >> flags)) continue;
    if (dest != "00000000") continue;
    const unsigned long g = std::strtoul(gw.c_str(), nullptr, 16);
    const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    // Rows without a next hop are skipped: flags 0003 have bit 0x2 set, 0001 do not. A gateway
    // field that is not hex reads as 0 and is skipped too.
    if (g == 0 || (fl & 0x2) == 0) continue;  // RTF_GATEWAY
    // The kernel prints the address in host byte order of a little-endian
    // machine: the first octet is the lowest byte.
    in_addr a{};
    // On a little-endian machine 0100000A is stored with byte 0x0A first, so the text starts with
    // 10 and ends with 1.
    a.s_addr = static_cast<uint32_t>(g);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    return std::string(text);
  }
  return Fail("no default gateway");
}

Result<std::string> ResolveGateway(const PortMapOptions& opts) {
  if (!opts.gateway.empty()) return opts.gateway;
  if (!opts.find_gateway) return Fail("port mapping: no gateway given in sandbox mode");
  auto routes = ReadFile("/proc/net/route");
  if (!routes) return std::unexpected(routes.error());
  return DefaultGatewayFromRoutes(*routes);
}

GatewaySocket::GatewaySocket(int fd, in_addr local, const PortMapOptions& opts, std::string_view label)
    : fd_(fd), local_(local), first_timeout_(opts.first_timeout), tries_(opts.tries), label_(label) {}

// Leaves -1 behind so that the moved-from object's destructor does not close the descriptor;
// Open() relies on this when it returns its socket inside a Result.
GatewaySocket::GatewaySocket(GatewaySocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      local_(o.local_),
      first_timeout_(o.first_timeout_),
      tries_(o.tries_),
      label_(std::move(o.label_)) {}

GatewaySocket::~GatewaySocket() {
  if (fd_ >= 0) close(fd_);
}

Result<GatewaySocket> GatewaySocket::Open(const PortMapOptions& opts, std::string_view label) {
  const std::string l(label);
  auto gw = ResolveGateway(opts);
  if (!gw) return Wrap(l, gw.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opts.gateway_port);
  if (inet_pton(AF_INET, gw->c_str(), &to.sin_addr) != 1) return Fail(l + ": bad gateway address " + *gw);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(l + ": socket: " + std::strerror(errno));
  GatewaySocket s(fd, {}, opts, label);  // owns fd from here on
  // On a UDP socket connect sends nothing: it fixes the peer and picks a route, and only then can
  // getsockname tell our address.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return Fail(l + ": connect: " + std::strerror(errno));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0)
    return Fail(l + ": getsockname: " + std::strerror(errno));
  s.local_ = me.sin_addr;
  return s;
}

Result<std::vector<uint8_t>> GatewaySocket::Exchange(std::span<const uint8_t> request, const AcceptFn& accept,
                                                     std::stop_token stop) {
  using namespace std::chrono;
  // Waits are sliced so a stop request is noticed promptly.
  constexpr milliseconds kSlice{50};
  auto timeout = first_timeout_;
  std::string last = "no answer from gateway";
  // With 250 ms and 4 tries, silence takes 250 + 500 + 1000 + 2000 = 3750 ms in all. A failed send
  // or recv ends its try early, and the next one follows at once with the doubled timeout.
  for (int attempt = 0; attempt < tries_ && !stop.stop_requested(); ++attempt, timeout *= 2) {
    if (send(fd_, request.data(), request.size(), 0) < 0) {
      last = std::string("send: ") + std::strerror(errno);
      continue;
    }
    const auto end = steady_clock::now() + timeout;
    // A datagram that accept refuses, such as a late answer to another request, leaves the
    // deadline as it was.
    while (!stop.stop_requested()) {
      const auto left = duration_cast<milliseconds>(end - steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0) continue;
      // PCP messages are at most 1100 bytes.
      uint8_t buf[1100];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        // ICMP port unreachable surfaces here: nobody serves the protocol there.
        last = std::string("recv: ") + std::strerror(errno);
        break;
      }
      const std::span<const uint8_t> got(buf, static_cast<size_t>(n));
      if (accept(got)) return std::vector<uint8_t>(got.begin(), got.end());
    }
  }
  if (stop.stop_requested()) return Fail(label_ + ": stopped");
  return Fail(label_ + ": " + last);
}

}  // namespace qb::p2p
