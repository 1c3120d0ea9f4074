/*
 * Pairs two devices over a fake network and checks that paths shared by A reach B as an offer,
 * which B must accept before it writes a file or extends its manifest. The fixture adds two paths
 * on A, edits both files and pumps the network, so each test starts with that offer waiting at B.
 * Tests call net.Pump() after a step that sends something and before they look at the other side.
 * Events on B's node show when an offer was announced, while GetShareOffers shows what is still
 * open.
 */
#include <gtest/gtest.h>

#include "sync/fake_network.h"
#include "sync/syncable.h"

namespace qb::sync {
namespace {

using testing::Device;
using testing::FakeNetwork;

const std::string kShared = "~/.claude/skills/review/SKILL.md";
const std::string kAgent = "~/.claude/agents/helper.md";

// Keeps the order of the node's event list and drops other kinds of event. ClearEvents starts the
// count afresh, so tests call it before a step that must announce nothing.
std::vector<EventDetails> Offers(Device& d) {
  std::vector<EventDetails> out;
  for (auto& [name, details] : d.node().Events())
    if (name == "sync-share-offer") out.push_back(details);
  return out;
}

class ShareOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each side adds the other under a name of its own choice. "desk" is what B calls A, so that
    // is the device name in B's offers.
    ASSERT_TRUE(a.engine().AddPeer(b.id(), "laptop"));
    ASSERT_TRUE(b.engine().AddPeer(a.id(), "desk"));
    ASSERT_TRUE(a.engine().AddToManifest({kShared, kAgent}));
    a.Edit(".claude/skills/review/SKILL.md", "review body");
    a.Edit(".claude/agents/helper.md", "agent body");
    net.Pump();
  }

  // The devices take the clock and the network in their constructors, so these two are declared
  // first and are destroyed last.
  FakeClock clock{1765800000};
  FakeNetwork net;
  Device a{net, "A", clock};
  Device b{net, "B", clock};
};

TEST_F(ShareOffer, AnnouncedPathsAreOfferedNeverTakenIn) {
  // Two announcements, one event each, counting the offer as it grows.
  auto ev = Offers(b);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], (EventDetails{{"peerId", a.idText()}, {"device", "desk"}, {"count", "2"}}));
  EXPECT_FALSE(b.Has(".claude/skills/review/SKILL.md"));
  EXPECT_TRUE(b.engine().GetManifest().synced_paths.empty());
  auto offers = b.engine().GetShareOffers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].device, "desk");
  // The paths come sorted, not in the order they were added: "agents" sorts before "skills".
  EXPECT_EQ(offers[0].paths, (std::vector<std::string>{kAgent, kShared}));
  // The same announcement again is no new offer.
  b.node().ClearEvents();
  ASSERT_TRUE(a.engine().SyncFile(kShared));
  net.Pump();
  EXPECT_TRUE(Offers(b).empty());
}

TEST_F(ShareOffer, AcceptingAddsThePathsAndFetchesThem) {
  auto n = b.engine().AcceptShareOffer(a.idText());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  net.Pump();
  EXPECT_EQ(b.Read(".claude/skills/review/SKILL.md"), "review body");
  EXPECT_EQ(b.Read(".claude/agents/helper.md"), "agent body");
  // The manifest is loaded from B's home and not asked of the engine, which shows that accepting
  // also saved it.
  EXPECT_EQ(LoadManifest(DataDir(b.home())).synced_paths, (std::vector<std::string>{kAgent, kShared}));
  EXPECT_TRUE(b.engine().GetShareOffers().empty());
  // From now on an edit is an ordinary update.
  a.Edit(".claude/agents/helper.md", "agent v2");
  net.Pump();
  EXPECT_EQ(b.Read(".claude/agents/helper.md"), "agent v2");
  EXPECT_FALSE(b.engine().AcceptShareOffer(a.idText()));  // nothing left to accept
}

TEST_F(ShareOffer, AcceptingNeverOverwritesAnUnrecordedLocalCopy) {
  // B has a file of its own at one of the two offered paths. It must survive and be listed as a
  // conflict; the other path has no local copy, so the count stays at 1.
  b.Write(".claude/agents/helper.md", "mine");
  ASSERT_TRUE(b.engine().AcceptShareOffer(a.idText()));
  net.Pump();
  EXPECT_EQ(b.Read(".claude/agents/helper.md"), "mine");
  EXPECT_EQ(b.engine().GetConflicts().size(), 1u);
}

TEST_F(ShareOffer, DeclinedPathsAreNotOfferedAgainAndStateExchangesOfferToo) {
  b.engine().DeclineShareOffer(a.idText());
  EXPECT_TRUE(b.engine().GetShareOffers().empty());
  // Without this the two events from the fixture would still be in the list and hide whether the
  // request below adds one.
  b.node().ClearEvents();
  ASSERT_TRUE(b.node().SendToPeer(a.id(), EncodeMessage(kSyncRequest, SyncRequestPayload{})));
  net.Pump();
  EXPECT_TRUE(Offers(b).empty());
  // A path B missed the announcement of is offered by the exchange, once.
  net.Disconnect(a.id(), b.id());
  ASSERT_TRUE(a.engine().AddToManifest({"~/.cursor/rules/style.mdc"}));
  a.Edit(".cursor/rules/style.mdc", "style");
  net.Pump();
  net.Reconnect(a.id(), b.id());
  // The second round repeats the first, so a second event would mean that an open offer is
  // announced again. The count of 1 also shows that the two declined paths are not part of it.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(b.node().SendToPeer(a.id(), EncodeMessage(kSyncRequest, SyncRequestPayload{})));
    net.Pump();
  }
  auto ev = Offers(b);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at("count"), "1");
  auto offers = b.engine().GetShareOffers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].paths, (std::vector<std::string>{"~/.cursor/rules/style.mdc"}));
}

TEST_F(ShareOffer, UnpairedOrUnknownDevicesAreRefused) {
  EXPECT_FALSE(b.engine().AcceptShareOffer("not-a-peer-id"));
  // Removing the peer drops its open offer too, so accepting with an id that was valid before now
  // fails and the manifest stays empty.
  ASSERT_TRUE(b.engine().RemovePeer(a.idText()));
  EXPECT_TRUE(b.engine().GetShareOffers().empty());
  EXPECT_FALSE(b.engine().AcceptShareOffer(a.idText()));
  EXPECT_TRUE(b.engine().GetManifest().synced_paths.empty());
}

}  // namespace
}  // namespace qb::sync
