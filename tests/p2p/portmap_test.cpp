// NAT-PMP: the client against a gateway played by the test on 127.0.0.1
// (external address, TCP and UDP mapping, errors, retransmission), the
// default gateway read from the kernel's route table, the mapper falling
// back from PCP to NAT-PMP, and the host mapping its listen port, renewing
// it and deleting it at Close.
#include <gtest/gtest.h>

#include <cstdlib>

#include "p2p/host.h"
#include "p2p/nat/portmap.h"
#include "p2p_test_util.h"
#include "portmap_test_util.h"
#include "support/fake_nat_gateway.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using qb::testing::FakeNatGateway;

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

TEST(PortMap, NoGatewayGuessedUnlessAllowed) {
  PortMapOptions o;  // find_gateway off: the default route is never read
  auto gw = ResolveGateway(o);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error(), "port mapping: no gateway given in sandbox mode");
  auto ext = NatPmpExternalAddress(o);
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error(), "nat-pmp: port mapping: no gateway given in sandbox mode");
  o.gateway = "127.0.0.1";
  EXPECT_EQ(ResolveGateway(o).value_or(""), "127.0.0.1");
}

TEST(PortMap, ExternalAddressAndMapping) {
  struct Case {
    MapProtocol protocol;
    uint8_t opcode;
  };
  for (const Case c : {Case{MapProtocol::kTcp, 2}, Case{MapProtocol::kUdp, 1}}) {
    SCOPED_TRACE(ProtocolName(c.protocol));
    FakeNatGateway gw;
    auto ext = NatPmpExternalAddress(gw.Options());
    ASSERT_TRUE(ext) << ext.error();
    EXPECT_EQ(*ext, "203.0.113.7");
    auto m = NatPmpMap(gw.Options(), c.protocol, 4001, 4001, 7200);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->internal_port, 4001);
    EXPECT_EQ(m->external_port, 5001);
    EXPECT_EQ(m->lifetime, 3600u);
    auto del = NatPmpMap(gw.Options(), c.protocol, 4001, 0, 0);
    ASSERT_TRUE(del) << del.error();
    EXPECT_EQ(del->lifetime, 0u);
    EXPECT_EQ(gw.Active(), 0u);
    auto reqs = gw.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.opcode, c.opcode);
      EXPECT_EQ(r.internal, 4001);
    }
    EXPECT_EQ(reqs[0].external, 4001);
    EXPECT_EQ(reqs[0].lifetime, 7200u);
    EXPECT_EQ(reqs[1].lifetime, 0u);
  }
}

TEST(PortMap, ErrorsAndRetransmission) {
  FakeNatGateway gw;
  gw.natpmp_result = 2;
  auto refused = NatPmpMap(gw.Options(), MapProtocol::kTcp, 4001, 4001, 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nat-pmp: not authorized");
  gw.natpmp_result = 0;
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

TEST(PortMap, StopCutsAnUnansweredRequestShort) {
  FakeNatGateway gw;
  gw.drop_first = 1000;
  PortMapOptions o = gw.Options();
  o.first_timeout = 10s;  // would wait 10 s without the stop
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = NatPmpExternalAddress(o, stop.get_token());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nat-pmp: stopped");
}

// A gateway that has no PCP, however it says so, gets NAT-PMP mappings for
// TCP and UDP ports, renewed without asking PCP again, deleted at Stop.
TEST(PortMap, MapperFallsBackFromPcpToNatPmp) {
  struct Case {
    const char* name;
    FakeNatGateway::Mode mode;
  };
  for (const Case c : {Case{"NAT-PMP's unsupported version", FakeNatGateway::Mode::kNatPmpOnly},
                       Case{"the same with our opcode", FakeNatGateway::Mode::kNatPmpEcho},
                       Case{"PCP version 1", FakeNatGateway::Mode::kPcpVersion1},
                       Case{"PCP ignored", FakeNatGateway::Mode::kIgnoresPcp}}) {
    SCOPED_TRACE(c.name);
    testing::EnsureSandbox();
  testing::LogLines log;
    FakeNatGateway gw;
    gw.mode = c.mode;
    gw.max_lifetime = 2;  // renewed after a second
    testing::ChangeLog changes;
    PortMapper mapper(gw.Options(), std::vector<PortToMap>{{MapProtocol::kTcp, 4001}, {MapProtocol::kUdp, 4002}},
                      changes.Fn());
    mapper.Start();
    const std::vector<std::string> want = {"/ip4/203.0.113.7/tcp/5001", "/ip4/203.0.113.7/udp/5002/quic-v1"};
    EXPECT_TRUE(testing::Eventually([&] { return changes.Latest() == want; })) << log.All();
    const int probes = gw.pcp_datagrams;
    EXPECT_GE(probes, 1);
    EXPECT_TRUE(testing::Eventually([&] { return gw.Requests(0).size() >= 4; })) << "renewed";
    auto held = mapper.Mappings();
    ASSERT_EQ(held.size(), 2u);
    for (const auto& m : held) EXPECT_EQ(m.method, MapMethod::kNatPmp);
    mapper.Stop();
    EXPECT_EQ(gw.pcp_datagrams, probes) << "renewals go straight to NAT-PMP";
    EXPECT_EQ(gw.Active(), 0u) << "deleted at Stop";
    auto reqs = gw.Requests(0);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 1].lifetime + reqs[reqs.size() - 2].lifetime, 0u);
    EXPECT_TRUE(log.Has("NAT-PMP mapped tcp port 4001 to 203.0.113.7:5001")) << log.All();
    EXPECT_TRUE(log.Has("NAT-PMP mapped udp port 4002 to 203.0.113.7:5002")) << log.All();
    EXPECT_TRUE(log.Has("NAT-PMP unmapped udp port 4002")) << log.All();
  }
}

// The gateway stops speaking PCP (replaced by a NAT-PMP one): the next
// round maps through NAT-PMP, reports its addresses, and lets go of the PCP
// mapping.
TEST(PortMap, MapperFollowsTheGatewayFromPcpToNatPmp) {
  testing::EnsureSandbox();
  testing::LogLines log;
  FakeNatGateway gw;
  gw.max_lifetime = 2;  // renewed after a second
  testing::ChangeLog changes;
  PortMapper mapper(gw.Options(), std::vector<uint16_t>{4001}, changes.Fn());
  mapper.Start();
  EXPECT_TRUE(testing::Eventually([&] {
    return changes.Latest() == std::vector<std::string>{"/ip4/198.51.100.4/tcp/5001"};
  })) << log.All();
  gw.mode = FakeNatGateway::Mode::kNatPmpOnly;
  EXPECT_TRUE(testing::Eventually([&] {
    return changes.Latest() == std::vector<std::string>{"/ip4/203.0.113.7/tcp/5001"};
  })) << log.All();
  auto held = mapper.Mappings();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].method, MapMethod::kNatPmp);
  EXPECT_TRUE(log.Has("PCP could not unmap tcp port 4001: pcp: unsupported version")) << log.All();
  mapper.Stop();
  auto reqs = gw.Requests(0);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().lifetime, 0u) << "the NAT-PMP mapping deleted at Stop";
}

TEST(PortMap, HostMapsRenewsAndDeletesItsListenPort) {
  FakeNatGateway gw;
  gw.mode = FakeNatGateway::Mode::kNatPmpOnly;
  gw.max_lifetime = 2;  // renewed after a second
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
  EXPECT_TRUE(testing::Eventually([&] { return gw.Requests(0).size() >= 2; })) << "mapping renewed";
  (*h)->Close();
  auto reqs = gw.Requests(0);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().internal, std::stoi(port));
  EXPECT_EQ(reqs.back().lifetime, 0u) << "mapping deleted at Close";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.internal, std::stoi(port));
    EXPECT_EQ(r.protocol, MapProtocol::kTcp);
  }
}

TEST(PortMap, HostWithoutMappingSendsNothing) {
  FakeNatGateway gw;
  HostOptions o;
  o.listen_addrs = {"/ip4/0.0.0.0/tcp/0"};
  o.portmap = gw.Options();  // port_mapping stays off
  auto h = Host::Create(testing::KeyFromByte(8), o);
  ASSERT_TRUE(h) << h.error();
  (*h)->Close();
  EXPECT_TRUE(gw.Requests().empty());
  EXPECT_EQ(gw.pcp_datagrams, 0);
}

}  // namespace
}  // namespace qb::p2p
