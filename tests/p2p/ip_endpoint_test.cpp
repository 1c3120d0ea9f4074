/*
 * Checks the conversions between multiaddrs and IP-and-port pairs. Each address text in a table is
 * parsed by Ma and read by IpPortOf twice, once as plain TCP and once as UDP followed by QUIC, and
 * IsQuicAddr has to agree with the second reading. What converts is then turned back into text and
 * compared with the input, so both directions are held to one spelling.
 */
#include "p2p/transport/ip_endpoint.h"

#include <gtest/gtest.h>

#include "p2p/quic/quic_endpoint.h"

namespace qb::p2p {
namespace {

Multiaddr Ma(const std::string& s) {
  auto m = Multiaddr::Parse(s);
  EXPECT_TRUE(m.has_value()) << s;
  // The failed parse is already recorded; an empty Multiaddr lets the remaining cases run instead
  // of dereferencing an empty optional.
  return m ? *m : Multiaddr();
}

TEST(IpEndpoint, ReadsOnlyTheExactShape) {
  struct Case {
    const char* addr;
    bool tcp;   // an address TCP dials
    bool quic;  // an address QUIC dials
    const char* ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"/ip4/10.0.0.2/tcp/4001", true, false, "10.0.0.2", 4001},
      {"/ip6/::1/tcp/65535", true, false, "::1", 65535},
      {"/ip4/127.0.0.1/udp/9/quic-v1", false, true, "127.0.0.1", 9},
      {"/ip6/fe80::1/udp/443/quic-v1", false, true, "fe80::1", 443},
      {"/ip4/127.0.0.1/udp/9", false, false, "", 0},                 // UDP without QUIC
      {"/ip4/127.0.0.1/tcp/1/p2p-circuit", false, false, "", 0},     // something after TCP
      {"/dns4/example.test/tcp/4001", false, false, "", 0},          // names are resolved first
      {"/ip4/127.0.0.1/udp/9/quic-v1/p2p-circuit", false, false, "", 0},
  };
  for (const auto& c : cases) {
    const Multiaddr ma = Ma(c.addr);
    auto tcp = IpPortOf(ma, Proto::kTcp);
    auto quic = IpPortOf(ma, Proto::kUdp, {Proto::kQuicV1});
    EXPECT_EQ(tcp.has_value(), c.tcp) << c.addr;
    EXPECT_EQ(quic.has_value(), c.quic) << c.addr;
    EXPECT_EQ(IsQuicAddr(ma), c.quic) << c.addr;
    // No row expects both readings, and rows that expect neither skip this block, so their empty
    // ip and zero port are never compared.
    if (auto got = tcp ? tcp : quic) {
      EXPECT_EQ(got->addr.to_string(), c.ip) << c.addr;
      EXPECT_EQ(got->port, c.port) << c.addr;
      // And back: the same text, the peer ID aside.
      EXPECT_EQ((c.tcp ? IpMultiaddrOf(got->addr, Proto::kTcp, got->port) : QuicMultiaddrOf(got->addr, got->port))
                    .ToString(),
                c.addr);
    }
  }
}

TEST(IpEndpoint, APeerIdIsIgnoredAndMappedIpv4IsWrittenAsIpv4) {
  auto ip = IpPortOf(Ma("/ip4/10.1.2.3/tcp/7/p2p/12D3KooWK99VoVxNE7XzyBwXEzW7xhK7Gpv85r9F3V3fyKSUKPH5"), Proto::kTcp);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->addr.to_string(), "10.1.2.3");
  // An IPv6 object that carries an IPv4 address: the text must come out under /ip4, not /ip6.
  const auto mapped = asio::ip::make_address("::ffff:192.168.1.9");
  EXPECT_EQ(IpMultiaddrOf(mapped, Proto::kTcp, 80).ToString(), "/ip4/192.168.1.9/tcp/80");
}

}  // namespace
}  // namespace qb::p2p
