// PCP MAP against a gateway played by the test on 127.0.0.1: the request's
// fields, renewal with the same nonce, deletion, answers with another nonce
// ignored, "unsupported version" in both forms, refusals surfaced, and the
// mapper keeping TCP and UDP mappings over PCP until Stop.
#include <gtest/gtest.h>

#include "p2p/nat/pcp.h"
#include "p2p/nat/portmap.h"
#include "p2p_test_util.h"
#include "portmap_test_util.h"
#include "support/fake_nat_gateway.h"

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;
using qb::testing::FakeNatGateway;

PcpRequest Req(MapProtocol protocol, uint16_t port, uint32_t lifetime, const PcpNonce& nonce) {
  PcpRequest r;
  r.protocol = protocol;
  r.internal_port = port;
  r.external_port = port;
  r.lifetime = lifetime;
  r.nonce = nonce;
  return r;
}

TEST(Pcp, MapsRenewsAndDeletes) {
  for (MapProtocol protocol : {MapProtocol::kTcp, MapProtocol::kUdp}) {
    SCOPED_TRACE(ProtocolName(protocol));
    FakeNatGateway gw;
    const PcpNonce nonce = NewPcpNonce();
    auto m = PcpMap(gw.Options(), Req(protocol, 4001, 7200, nonce));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->protocol, protocol);
    EXPECT_EQ(m->internal_port, 4001);
    EXPECT_EQ(m->external_port, 5001);
    EXPECT_EQ(m->external_address, "198.51.100.4");
    EXPECT_EQ(m->lifetime, 3600u) << "the gateway's lifetime, not ours";
    EXPECT_EQ(m->epoch, 42u);

    PcpRequest renew = Req(protocol, 4001, 7200, nonce);
    renew.external_port = m->external_port;
    renew.external_address = m->external_address;
    auto again = PcpMap(gw.Options(), renew);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->external_port, 5001);

    auto del = PcpMap(gw.Options(), Req(protocol, 4001, 0, nonce));
    ASSERT_TRUE(del) << del.error();
    EXPECT_EQ(del->lifetime, 0u);
    EXPECT_EQ(gw.Active(), 0u);

    auto reqs = gw.Requests(2);
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.opcode, 1);
      EXPECT_EQ(r.protocol, protocol);
      EXPECT_EQ(r.internal, 4001);
      EXPECT_EQ(r.nonce, nonce);
      EXPECT_EQ(r.client, "::ffff:127.0.0.1");
    }
    EXPECT_EQ(reqs[0].lifetime, 7200u);
    EXPECT_EQ(reqs[0].suggested_address, "::ffff:0.0.0.0") << "no preference";
    EXPECT_EQ(reqs[1].suggested_address, "::ffff:198.51.100.4");
    EXPECT_EQ(reqs[1].external, 5001);
    EXPECT_EQ(reqs[2].lifetime, 0u);
  }
}

TEST(Pcp, NoncesDiffer) {
  EXPECT_NE(NewPcpNonce(), NewPcpNonce());
}

TEST(Pcp, AnswerWithAnotherNonceIsIgnored) {
  FakeNatGateway gw;
  gw.forge_first = true;
  auto m = PcpMap(gw.Options(), Req(MapProtocol::kTcp, 4001, 600, NewPcpNonce()));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->external_port, 5001) << "the forged answer names port 9";

  gw.forge_first = false;
  gw.only_forged = true;
  auto none = PcpMap(gw.Options(), Req(MapProtocol::kTcp, 4001, 600, NewPcpNonce()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "pcp: no answer from gateway");
  EXPECT_EQ(gw.pcp_datagrams, 1 + 3) << "retransmitted while only forgeries came";
}

TEST(Pcp, UnsupportedVersionInEitherForm) {
  for (auto mode : {FakeNatGateway::Mode::kNatPmpOnly, FakeNatGateway::Mode::kNatPmpEcho,
                    FakeNatGateway::Mode::kPcpVersion1}) {
    FakeNatGateway gw;
    gw.mode = mode;
    auto m = PcpMap(gw.Options(), Req(MapProtocol::kUdp, 4001, 600, NewPcpNonce()));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), kPcpUnsupportedVersion);
    EXPECT_EQ(gw.pcp_datagrams, 1) << "an answer ends the exchange";
  }
}

TEST(Pcp, RefusalsAreSurfaced) {
  struct Case {
    uint8_t code;
    const char* want;
  };
  const Case cases[] = {
      {2, "pcp: not authorized"},       {3, "pcp: malformed request"},  {8, "pcp: no resources"},
      {9, "pcp: unsupported protocol"}, {11, "pcp: cannot provide external"},
      {12, "pcp: address mismatch"},    {200, "pcp: result code 200"},
  };
  FakeNatGateway gw;
  for (const auto& c : cases) {
    gw.pcp_result = c.code;
    auto m = PcpMap(gw.Options(), Req(MapProtocol::kTcp, 4001, 600, NewPcpNonce()));
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error(), c.want);
  }
  EXPECT_EQ(gw.Active(), 0u);
}

TEST(Pcp, MapperKeepsTcpAndUdpMappingsUntilStop) {
  testing::EnsureSandbox();
  testing::LogLines log;
  FakeNatGateway gw;
  gw.max_lifetime = 2;  // renewed after a second
  testing::ChangeLog changes;
  PortMapper mapper(gw.Options(), std::vector<PortToMap>{{MapProtocol::kTcp, 4001}, {MapProtocol::kUdp, 4002}},
                    changes.Fn());
  mapper.Start();
  const std::vector<std::string> want = {"/ip4/198.51.100.4/tcp/5001", "/ip4/198.51.100.4/udp/5002/quic-v1"};
  EXPECT_TRUE(testing::Eventually([&] { return changes.Latest() == want; })) << log.All();
  EXPECT_TRUE(testing::Eventually([&] { return gw.Requests(2).size() >= 4; })) << "renewed";
  auto held = mapper.Mappings();
  ASSERT_EQ(held.size(), 2u);
  for (const auto& m : held) {
    EXPECT_EQ(m.method, MapMethod::kPcp);
    EXPECT_EQ(m.lifetime, 2u);
  }
  EXPECT_NE(held[0].nonce, held[1].nonce);
  mapper.Stop();
  EXPECT_EQ(gw.Active(), 0u) << "deleted at Stop";
  EXPECT_TRUE(gw.Requests(0).empty()) << "no NAT-PMP with a PCP gateway";

  // Each port's requests, renewals and deletion alike, carry its one nonce.
  auto reqs = gw.Requests(2);
  for (const auto& m : held) {
    int deletions = 0;
    for (const auto& r : reqs) {
      if (r.internal != m.local.port) continue;
      EXPECT_EQ(r.nonce, m.nonce);
      EXPECT_EQ(r.protocol, m.local.protocol);
      if (r.lifetime == 0) ++deletions;
    }
    EXPECT_EQ(deletions, 1);
  }
  EXPECT_EQ(reqs.back().lifetime, 0u);
  EXPECT_TRUE(log.Has("PCP mapped tcp port 4001 to 198.51.100.4:5001 for 2 s")) << log.All();
  EXPECT_TRUE(log.Has("PCP mapped udp port 4002 to 198.51.100.4:5002 for 2 s")) << log.All();
  EXPECT_TRUE(log.Has("PCP unmapped tcp port 4001")) << log.All();
}

// A gateway that refuses everywhere: nothing is reported, and the reasons
// reach the log.
TEST(Pcp, MapperSurfacesRefusals) {
  testing::EnsureSandbox();
  testing::LogLines log;
  FakeNatGateway gw;
  gw.pcp_result = 2;
  gw.natpmp_result = 4;
  testing::ChangeLog changes;
  PortMapper mapper(gw.Options(), std::vector<uint16_t>{4001}, changes.Fn());
  mapper.Start();
  EXPECT_TRUE(testing::Eventually([&] { return changes.Calls() >= 1; }));
  mapper.Stop();
  EXPECT_TRUE(changes.Latest().empty());
  EXPECT_TRUE(mapper.Mappings().empty());
  EXPECT_TRUE(log.Has("p2p: port mapping failed: pcp: not authorized; nat-pmp: out of resources; upnp: no IGD "
                      "description URL given in sandbox mode"))
      << log.All();
}

}  // namespace
}  // namespace qb::p2p
