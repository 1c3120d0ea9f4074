#include "p2p/portmap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/fs.h"
#include "core/log.h"

namespace qb::p2p {
namespace {

constexpr uint8_t kOpExternal = 0;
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

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends `req` to the gateway and returns the first well-formed answer to
// it (version 0, opcode + 128, at least `want` bytes), retrying with a
// doubling timeout. The socket is connected, so only the gateway's
// datagrams are received.
Result<std::vector<uint8_t>> Transact(const PortMapOptions& opts, const std::vector<uint8_t>& req, size_t want) {
  auto gw = ResolveGateway(opts);
  if (!gw) return std::unexpected(gw.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(opts.gateway_port);
  if (inet_pton(AF_INET, gw->c_str(), &to.sin_addr) != 1) return Fail("nat-pmp: bad gateway address " + *gw);
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(std::string("nat-pmp: socket: ") + std::strerror(errno));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return Fail(std::string("nat-pmp: connect: ") + std::strerror(errno));
  auto timeout = opts.first_timeout;
  std::string last = "no answer from gateway";
  for (int attempt = 0; attempt < opts.tries; ++attempt, timeout *= 2) {
    if (send(fd.get(), req.data(), req.size(), 0) < 0) {
      last = std::string("send: ") + std::strerror(errno);
      continue;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      uint8_t buf[64];
      const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        // ICMP port unreachable surfaces here: nobody serves NAT-PMP there.
        last = std::string("recv: ") + std::strerror(errno);
        break;
      }
      if (static_cast<size_t>(n) < 4 || buf[0] != 0 || buf[1] != static_cast<uint8_t>(req[1] + 128)) continue;
      const uint16_t code = Get16(buf + 2);
      if (code != 0) return Fail("nat-pmp: " + std::string(ResultText(code)));
      if (static_cast<size_t>(n) < want) continue;
      return std::vector<uint8_t>(buf, buf + n);
    }
  }
  return Fail("nat-pmp: " + last);
}

}  // namespace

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
    if (g == 0 || (fl & 0x2) == 0) continue;  // RTF_GATEWAY
    // The kernel prints the address in host byte order of a little-endian
    // machine: the first octet is the lowest byte.
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(g);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    return std::string(text);
  }
  return Fail("no default gateway");
}

Result<std::string> ResolveGateway(const PortMapOptions& opts) {
  if (!opts.gateway.empty()) return opts.gateway;
  if (const char* sb = std::getenv("QUILLBAY_SANDBOX"); sb && *sb && std::string_view(sb) != "0")
    return Fail("nat-pmp: no gateway given in sandbox mode");
  auto routes = ReadFile("/proc/net/route");
  if (!routes) return std::unexpected(routes.error());
  return DefaultGatewayFromRoutes(*routes);
}

Result<std::string> NatPmpExternalAddress(const PortMapOptions& opts) {
  auto r = Transact(opts, {0, kOpExternal}, 12);
  if (!r) return std::unexpected(r.error());
  in_addr a{};
  std::memcpy(&a.s_addr, r->data() + 8, 4);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return Fail("nat-pmp: bad external address");
  return std::string(text);
}

Result<NatPmpMapping> NatPmpMapTcp(const PortMapOptions& opts, uint16_t internal_port, uint16_t external_port,
                                   uint32_t lifetime) {
  std::vector<uint8_t> req(12, 0);
  req[1] = kOpMapTcp;
  Put16(req.data() + 4, internal_port);
  Put16(req.data() + 6, external_port);
  Put32(req.data() + 8, lifetime);
  auto r = Transact(opts, req, 16);
  if (!r) return std::unexpected(r.error());
  NatPmpMapping m;
  m.internal_port = Get16(r->data() + 8);
  m.external_port = Get16(r->data() + 10);
  m.lifetime = Get32(r->data() + 12);
  if (m.internal_port != internal_port) return Fail("nat-pmp: answer for another port");
  return m;
}

PortMapper::PortMapper(PortMapOptions opts, std::vector<uint16_t> ports, ChangeFn on_change)
    : opts_(std::move(opts)), ports_(std::move(ports)), on_change_(std::move(on_change)) {}

PortMapper::~PortMapper() { Stop(); }

void PortMapper::Start() { thread_ = std::thread([this] { Run(); }); }

void PortMapper::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool PortMapper::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void PortMapper::Run() {
  using namespace std::chrono_literals;
  std::string last_error;
  for (;;) {
    // (Re)map every port; the gateway renews an existing mapping in place.
    std::vector<NatPmpMapping> now;
    auto ext = NatPmpExternalAddress(opts_);
    std::string err = ext ? "" : ext.error();
    if (ext) {
      for (uint16_t port : ports_) {
        auto m = NatPmpMapTcp(opts_, port, port, opts_.lifetime);
        if (m && m->lifetime > 0) {
          now.push_back(*m);
        } else if (!m) {
          err = m.error();
        }
      }
    }
    if (!err.empty() && err != last_error) Logf("p2p: port mapping failed: {}", err);
    last_error = err;
    std::vector<Multiaddr> addrs;
    for (const auto& m : now) {
      if (auto ma = Multiaddr::Parse("/ip4/" + *ext + "/tcp/" + std::to_string(m.external_port))) addrs.push_back(*ma);
    }
    {
      std::lock_guard lock(mu_);
      mapped_ = now;
    }
    if (on_change_) on_change_(addrs);
    // Renew at half the granted lifetime; retry failures after a minute.
    uint32_t shortest = 0;
    for (const auto& m : now) shortest = shortest == 0 ? m.lifetime : std::min(shortest, m.lifetime);
    const auto wait = now.empty() ? std::chrono::steady_clock::duration(60s)
                                  : std::chrono::steady_clock::duration(std::chrono::seconds(std::max<uint32_t>(1, shortest / 2)));
    if (!WaitFor(wait)) break;
  }
  // Delete what we mapped, one quick try each: we are shutting down.
  PortMapOptions quick = opts_;
  quick.tries = 1;
  std::vector<NatPmpMapping> done;
  {
    std::lock_guard lock(mu_);
    done.swap(mapped_);
  }
  for (const auto& m : done) (void)NatPmpMapTcp(quick, m.internal_port, 0, 0);
}

}  // namespace qb::p2p
