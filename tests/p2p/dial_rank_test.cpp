/*
 * Checks the order and start delay that RankDials gives to a set of addresses. Plan turns
 * addresses given as text into lines of address and delay, which a table of cases compares with
 * what is wanted. A separate test calls RankDials directly to set the delays and to look at the
 * index and relayed fields. Results refer to the input by index, so the input has to keep its
 * order.
 */
#include "p2p/dial_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::p2p {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRelay = "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// Each planned dial as "address @delay", in start order.
std::vector<std::string> Plan(const std::vector<std::string>& in) {
  std::vector<Multiaddr> addrs;
  for (const auto& s : in) {
    auto m = Multiaddr::Parse(s);
    EXPECT_TRUE(m) << s;
    // An address that fails to parse still takes a slot. Without it addrs would be shorter than
    // `in`, and p.index would name the wrong text.
    addrs.push_back(m ? *m : Multiaddr());
  }
  std::vector<std::string> out;
  for (const auto& p : RankDials(addrs)) out.push_back(in[p.index] + " @" + std::to_string(p.delay.count()));
  return out;
}

struct RankCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> want;
};

class DialRankTest : public ::testing::TestWithParam<RankCase> {};

TEST_P(DialRankTest, OrdersAndStaggers) { EXPECT_EQ(Plan(GetParam().in), GetParam().want); }

const std::string kCircuit = std::string("/ip4/203.0.113.9/tcp/4001") + kRelay + "/p2p-circuit";

INSTANTIATE_TEST_SUITE_P(
    Table, DialRankTest,
    ::testing::Values(
        RankCase{"empty", {}, {}},
        RankCase{"single", {"/ip4/10.0.0.2/tcp/1"}, {"/ip4/10.0.0.2/tcp/1 @0"}},
        RankCase{"quic_before_tcp",
                 {"/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.2/udp/2/quic-v1"},
                 {"/ip4/10.0.0.2/udp/2/quic-v1 @0", "/ip4/10.0.0.2/tcp/1 @250"}},
        RankCase{"families_take_turns_ipv6_first",
                 {"/ip4/192.168.1.2/tcp/1", "/ip4/192.168.1.3/tcp/1", "/ip6/fd00::2/tcp/1", "/ip6/fd00::3/tcp/1"},
                 {"/ip6/fd00::2/tcp/1 @0", "/ip4/192.168.1.2/tcp/1 @250", "/ip6/fd00::3/tcp/1 @500",
                  "/ip4/192.168.1.3/tcp/1 @750"}},
        RankCase{"private_then_loopback_then_public",
                 {"/ip4/8.8.4.4/udp/1/quic-v1", "/ip4/127.0.0.1/tcp/1", "/ip4/172.20.0.1/tcp/1",
                  "/ip6/2001:db8::1/tcp/1", "/ip4/172.32.0.1/tcp/1"},
                 {"/ip4/172.20.0.1/tcp/1 @0", "/ip4/127.0.0.1/tcp/1 @250", "/ip4/8.8.4.4/udp/1/quic-v1 @500",
                  "/ip6/2001:db8::1/tcp/1 @750", "/ip4/172.32.0.1/tcp/1 @1000"}},
        RankCase{"private_ranges",
                 {"/ip4/100.64.0.1/tcp/1", "/ip4/100.128.0.1/tcp/1", "/ip4/169.254.1.1/tcp/1", "/ip6/fe80::1/tcp/1",
                  "/ip6/::1/tcp/1"},
                 {"/ip6/fe80::1/tcp/1 @0", "/ip4/100.64.0.1/tcp/1 @250", "/ip4/169.254.1.1/tcp/1 @500",
                  "/ip6/::1/tcp/1 @750", "/ip4/100.128.0.1/tcp/1 @1000"}},
        RankCase{"relayed_after_their_delay_among_direct",
                 {kCircuit, "/ip4/10.0.0.2/tcp/1", "/ip4/10.0.0.3/tcp/1", "/ip4/10.0.0.4/tcp/1",
                  "/ip4/10.0.0.5/tcp/1"},
                 {"/ip4/10.0.0.2/tcp/1 @0", "/ip4/10.0.0.3/tcp/1 @250", "/ip4/10.0.0.4/tcp/1 @500",
                  kCircuit + " @500", "/ip4/10.0.0.5/tcp/1 @750"}},
        RankCase{"only_relayed", {kCircuit}, {kCircuit + " @500"}},
        RankCase{"unusable_left_out",
                 {"/dns4/example.org/tcp/1", "/ip4/10.0.0.2/udp/1", "/ip4/10.0.0.2/tcp/1"},
                 {"/ip4/10.0.0.2/tcp/1 @0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DialRankTest, OptionsSetTheDelays) {
  auto a = Multiaddr::Parse("/ip4/10.0.0.2/tcp/1");
  auto b = Multiaddr::Parse("/ip4/10.0.0.3/tcp/1");
  auto c = Multiaddr::Parse(kCircuit);
  ASSERT_TRUE(a && b && c);
  // The options are the gap between direct dials and then the wait for relayed ones. a starts at 0
  // and b at 100, so c at 50 falls between them although it was given first. a and b rank equal
  // and keep their input order.
  const auto plan = RankDials({*c, *a, *b}, DialRankOptions{100ms, 50ms});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].index, 1u);
  EXPECT_EQ(plan[0].delay, 0ms);
  EXPECT_EQ(plan[1].index, 0u);
  EXPECT_TRUE(plan[1].relayed);
  EXPECT_EQ(plan[1].delay, 50ms);
  EXPECT_EQ(plan[2].index, 2u);
  EXPECT_EQ(plan[2].delay, 100ms);
}

}  // namespace
}  // namespace qb::p2p
