// A PCP (RFC 6887) and NAT-PMP (RFC 6886) gateway on a loopback UDP port for
// tests. It grants every mapping with the external port internal + 1000 and
// at most `max_lifetime` seconds, answers PCP from 198.51.100.4 and NAT-PMP
// from 203.0.113.7 (so a test sees which protocol mapped), and records every
// request. Modes make it a NAT-PMP-only gateway (answering PCP in NAT-PMP's
// "unsupported version" form), an older PCP gateway (PCP version 1), or one
// that ignores PCP altogether.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/nat/portmap_gateway.h"

namespace qb::testing {

class FakeNatGateway {
 public:
  // kNatPmpOnly answers PCP as RFC 6886 draws it (opcode 0), kNatPmpEcho
  // with the request's opcode + 128, as many NAT-PMP gateways do.
  enum class Mode { kPcp, kNatPmpOnly, kNatPmpEcho, kPcpVersion1, kIgnoresPcp };

  struct Request {
    uint8_t version = 0;
    uint8_t opcode = 0;
    p2p::MapProtocol protocol = p2p::MapProtocol::kTcp;
    uint16_t internal = 0, external = 0;  // external: the suggested port
    uint32_t lifetime = 0;
    std::array<uint8_t, 12> nonce{};  // PCP
    std::string client;               // PCP: the client address field, as text
    std::string suggested_address;    // PCP: suggested external address, as text
  };

  FakeNatGateway() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeNatGateway() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  FakeNatGateway(const FakeNatGateway&) = delete;
  FakeNatGateway& operator=(const FakeNatGateway&) = delete;

  p2p::PortMapOptions Options() const {
    p2p::PortMapOptions o;
    o.gateway = "127.0.0.1";
    o.gateway_port = port_;
    o.first_timeout = std::chrono::milliseconds(100);
    o.tries = 3;
    return o;
  }

  // Mapping requests (PCP MAP and NAT-PMP map), in arrival order.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> Requests(uint8_t version) {
    std::vector<Request> out;
    for (auto& r : Requests())
      if (r.version == version) out.push_back(r);
    return out;
  }
  // Mappings currently granted, keyed like the gateway keys them.
  size_t Active() {
    std::lock_guard lock(mu_);
    return active_.size();
  }

  std::atomic<Mode> mode{Mode::kPcp};
  std::atomic<uint8_t> pcp_result{0};
  std::atomic<uint16_t> natpmp_result{0};
  std::atomic<int> drop_first{0};        // requests to ignore, for retransmission
  std::atomic<bool> forge_first{false};  // PCP: precede each answer with a wrong-nonce one
  std::atomic<bool> only_forged{false};  // PCP: send the wrong-nonce answer alone
  std::atomic<uint32_t> max_lifetime{3600};
  std::atomic<int> pcp_datagrams{0};  // every non-NAT-PMP datagram received

 private:
  static constexpr uint8_t kPcpExternal[4] = {198, 51, 100, 4};
  static constexpr uint8_t kNatPmpExternal[4] = {203, 0, 113, 7};

  static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
  }
  static uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
  static uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
  static std::string Ip6Text(const uint8_t* p) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, text, sizeof text);
    return text;
  }

  struct Key {
    uint8_t version;
    p2p::MapProtocol protocol;
    uint16_t internal;
    bool operator==(const Key&) const = default;
  };

  void Grant(const Request& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    const Key k{r.version, r.protocol, r.internal};
    std::erase(active_, k);
    if (r.lifetime > 0) active_.push_back(k);
  }

  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t b[1100];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2) continue;
      if (b[0] != 0) ++pcp_datagrams;
      if (drop_first > 0) {
        --drop_first;
        continue;
      }
      std::vector<std::vector<uint8_t>> out = b[0] == 0 ? NatPmp(b, static_cast<size_t>(n))
                                                         : Pcp(b, static_cast<size_t>(n));
      for (const auto& o : out) sendto(fd_, o.data(), o.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::vector<std::vector<uint8_t>> NatPmp(const uint8_t* b, size_t n) {
    std::vector<uint8_t> out(8, 0);
    out[1] = static_cast<uint8_t>(b[1] + 128);
    Put16(out.data() + 2, natpmp_result);
    Put32(out.data() + 4, 42);  // seconds since the epoch of the mapping table
    if (b[1] == 0) {
      out.insert(out.end(), kNatPmpExternal, kNatPmpExternal + 4);
      return {out};
    }
    if ((b[1] != 1 && b[1] != 2) || n < 12) return {};
    Request r;
    r.opcode = b[1];
    r.protocol = b[1] == 2 ? p2p::MapProtocol::kTcp : p2p::MapProtocol::kUdp;
    r.internal = Get16(b + 4);
    r.external = Get16(b + 6);
    r.lifetime = Get32(b + 8);
    if (natpmp_result != 0) return {out};
    Grant(r);
    const uint16_t mapped = r.lifetime == 0 ? 0 : static_cast<uint16_t>(r.internal + 1000);
    const uint32_t granted = r.lifetime == 0 ? 0 : std::min<uint32_t>(r.lifetime, max_lifetime);
    out.resize(16);
    Put16(out.data() + 8, r.internal);
    Put16(out.data() + 10, mapped);
    Put32(out.data() + 12, granted);
    return {out};
  }

  std::vector<std::vector<uint8_t>> Pcp(const uint8_t* b, size_t n) {
    switch (mode.load()) {
      case Mode::kIgnoresPcp:
        return {};
      case Mode::kNatPmpOnly:
      case Mode::kNatPmpEcho: {
        std::vector<uint8_t> out(8, 0);
        out[1] = mode == Mode::kNatPmpOnly ? 0 : static_cast<uint8_t>(b[1] + 128);
        Put16(out.data() + 2, 1);  // unsupported version
        Put32(out.data() + 4, 42);
        return {out};
      }
      case Mode::kPcpVersion1: {
        std::vector<uint8_t> out(24, 0);
        out[0] = 1;
        out[1] = static_cast<uint8_t>(b[1] | 0x80);
        out[3] = 1;  // UNSUPP_VERSION
        return {out};
      }
      case Mode::kPcp:
        break;
    }
    if (n < 60 || b[0] != 2 || b[1] != 1) return {};
    Request r;
    r.version = 2;
    r.opcode = 1;
    r.lifetime = Get32(b + 4);
    r.client = Ip6Text(b + 8);
    std::memcpy(r.nonce.data(), b + 24, 12);
    r.protocol = b[36] == 6 ? p2p::MapProtocol::kTcp : p2p::MapProtocol::kUdp;
    r.internal = Get16(b + 40);
    r.external = Get16(b + 42);
    r.suggested_address = Ip6Text(b + 44);
    std::vector<uint8_t> out(b, b + 60);  // the MAP fields start as the request's
    out[1] = 0x81;
    out[2] = 0;
    out[3] = pcp_result;
    std::memset(out.data() + 8, 0, 16);
    Put32(out.data() + 8, 42);  // epoch
    if (pcp_result != 0) {
      Put32(out.data() + 4, 30);  // how long the error holds
    } else {
      Grant(r);
      const uint32_t granted = r.lifetime == 0 ? 0 : std::min<uint32_t>(r.lifetime, max_lifetime);
      Put32(out.data() + 4, granted);
      Put16(out.data() + 42, static_cast<uint16_t>(r.internal + 1000));
      std::memset(out.data() + 44, 0, 10);
      out[54] = out[55] = 0xff;
      std::memcpy(out.data() + 56, kPcpExternal, 4);
    }
    if (!forge_first && !only_forged) return {out};
    // Someone else's answer (or a forgery): another nonce and port.
    std::vector<uint8_t> forged = out;
    forged[24] ^= 0x5a;
    Put16(forged.data() + 42, 9);
    if (only_forged) return {forged};
    return {forged, out};
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<Key> active_;
};

}  // namespace qb::testing
