// NAT-PMP: the client against a responder played by the test on 127.0.0.1
// (external address, mapping, errors, retransmission), the default gateway
// read from the kernel's route table, and the host mapping its listen port,
// renewing it and deleting it at Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "p2p/host.h"
#include "p2p/portmap.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

// A NAT-PMP gateway on a loopback UDP port: grants every mapping with the
// external port internal + 1000 and the configured lifetime.
class FakeGateway {
 public:
  FakeGateway() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeGateway() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  PortMapOptions Options() const {
    PortMapOptions o;
    o.gateway = "127.0.0.1";
    o.gateway_port = port_;
    o.first_timeout = 100ms;
    o.tries = 3;
    return o;
  }

  struct Request {
    uint16_t internal, external;
    uint32_t lifetime;
  };
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::atomic<uint16_t> result{0};
  std::atomic<int> drop_first{0};  // requests to ignore, for retransmission
  std::atomic<uint32_t> lifetime{3600};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t b[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || b[0] != 0) continue;
      if (drop_first > 0) {
        --drop_first;
        continue;
      }
      uint8_t out[16] = {0, static_cast<uint8_t>(b[1] + 128), static_cast<uint8_t>(result >> 8),
                         static_cast<uint8_t>(result & 0xff), 0, 0, 0, 42};
      size_t size = 12;
      if (b[1] == 0) {
        const uint8_t ext[4] = {203, 0, 113, 7};
        std::memcpy(out + 8, ext, 4);
      } else if (b[1] == 2 && n >= 12) {
        const uint16_t internal = static_cast<uint16_t>(b[4] << 8 | b[5]);
        const uint16_t external = static_cast<uint16_t>(b[6] << 8 | b[7]);
        const uint32_t life = static_cast<uint32_t>(b[8]) << 24 | b[9] << 16 | b[10] << 8 | b[11];
        {
          std::lock_guard lock(mu_);
          requests_.push_back({internal, external, life});
        }
        const uint16_t mapped = life == 0 ? 0 : static_cast<uint16_t>(internal + 1000);
        const uint32_t granted = life == 0 ? 0 : std::min<uint32_t>(life, lifetime);
        const uint8_t tail[8] = {b[4], b[5], static_cast<uint8_t>(mapped >> 8), static_cast<uint8_t>(mapped),
                                 static_cast<uint8_t>(granted >> 24), static_cast<uint8_t>(granted >> 16),
                                 static_cast<uint8_t>(granted >> 8), static_cast<uint8_t>(granted)};
        std::memcpy(out + 8, tail, 8);
        size = 16;
      } else {
        continue;
      }
      sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

TEST(PortMap, DefaultGatewayFromRouteTable) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string table;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"default via 10.0.2.2", header + "eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
                                   "eth0\t00000000\t0202000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.2.2"},
      {"no default route", header + "eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"default without gateway flag", header + "eth0\t00000000\t0202000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto gw = DefaultGatewayFromRoutes(c.table);
    if (c.want.empty()) {
      EXPECT_FALSE(gw) << c.name;
    } else {
      ASSERT_TRUE(gw) << c.name << ": " << gw.error();
      EXPECT_EQ(*gw, c.want) << c.name;
    }
  }
}

TEST(PortMap, SandboxNeverGuessesTheGateway) {
  ASSERT_EQ(setenv("QUILLBAY_SANDBOX", "1", 1), 0);
  PortMapOptions o;
  auto gw = ResolveGateway(o);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error(), "nat-pmp: no gateway given in sandbox mode");
  o.gateway = "127.0.0.1";
  EXPECT_EQ(ResolveGateway(o).value_or(""), "127.0.0.1");
}

TEST(PortMap, ExternalAddressAndMapping) {
  FakeGateway gw;
  auto ext = NatPmpExternalAddress(gw.Options());
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ(*ext, "203.0.113.7");
  auto m = NatPmpMapTcp(gw.Options(), 4001, 4001, 7200);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->internal_port, 4001);
  EXPECT_EQ(m->external_port, 5001);
  EXPECT_EQ(m->lifetime, 3600u);
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].internal, 4001);
  EXPECT_EQ(reqs[0].external, 4001);
  EXPECT_EQ(reqs[0].lifetime, 7200u);
}

TEST(PortMap, ErrorsAndRetransmission) {
  FakeGateway gw;
  gw.result = 2;
  auto refused = NatPmpMapTcp(gw.Options(), 4001, 4001, 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nat-pmp: not authorized");
  gw.result = 0;
  gw.drop_first = 1;
  auto retried = NatPmpExternalAddress(gw.Options());
  EXPECT_TRUE(retried) << retried.error();
  gw.drop_first = 10;
  auto silent = NatPmpExternalAddress(gw.Options());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "nat-pmp: no answer from gateway");
  PortMapOptions nobody = gw.Options();
  nobody.gateway_port = 1;  // nothing listens there
  EXPECT_FALSE(NatPmpExternalAddress(nobody));
}

TEST(PortMap, HostMapsRenewsAndDeletesItsListenPort) {
  FakeGateway gw;
  gw.lifetime = 2;  // renewed after a second
  HostOptions o;
  o.listen_addrs = {"/ip4/0.0.0.0/tcp/0"};
  o.port_mapping = true;
  o.portmap = gw.Options();
  auto h = Host::Create(testing::KeyFromByte(7), o);
  ASSERT_TRUE(h) << h.error();
  const auto local = (*h)->Addrs();
  ASSERT_FALSE(local.empty());
  const std::string port = local[0].ToString().substr(local[0].ToString().rfind('/') + 1);
  const std::string want = "/ip4/203.0.113.7/tcp/" + std::to_string(std::stoi(port) + 1000);
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& a : (*h)->Addrs())
      if (a.ToString() == want) return true;
    return false;
  }));
  EXPECT_TRUE(testing::Eventually([&] { return gw.Requests().size() >= 2; })) << "mapping renewed";
  (*h)->Close();
  auto reqs = gw.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().internal, std::stoi(port));
  EXPECT_EQ(reqs.back().lifetime, 0u) << "mapping deleted at Close";
  for (const auto& r : reqs) EXPECT_EQ(r.internal, std::stoi(port));
}

TEST(PortMap, HostWithoutMappingSendsNothing) {
  FakeGateway gw;
  HostOptions o;
  o.listen_addrs = {"/ip4/0.0.0.0/tcp/0"};
  o.portmap = gw.Options();  // port_mapping stays off
  auto h = Host::Create(testing::KeyFromByte(8), o);
  ASSERT_TRUE(h) << h.error();
  (*h)->Close();
  EXPECT_TRUE(gw.Requests().empty());
}

}  // namespace
}  // namespace qb::p2p
