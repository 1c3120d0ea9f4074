/*
 * Checks the device's key file, the readable names derived from peer ids, and the list of paired
 * peers. The key tests call LoadOrCreateIdentity on a temporary home: a key is made once and then
 * reloaded, and whatever else sits in its place is reported as an error and left alone. The peer
 * list is treated more leniently, as LoadPeers turns bad content into an empty list. PeerStore is
 * tested in memory with a fake clock, apart from the file that SavePeers writes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <filesystem>
#include <set>

#include "core/clock.h"
#include "core/fs.h"
#include "support/temp_home.h"
#include "sync/identity.h"
#include "sync/peers.h"

namespace qb::sync {
namespace {

p2p::PeerId NewPeer() { return p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public()); }

TEST(Identity, CreatedOnceWithMode0600AndStable) {
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  auto k1 = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(k1) << k1.error();
  auto st = Stat(IdentityPath(dir));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(st->st_size, 68);
  EXPECT_EQ(Stat(dir)->st_mode & 0777, 0755u);
  auto k2 = LoadOrCreateIdentity(dir);
  ASSERT_TRUE(k2);
  EXPECT_EQ(p2p::PeerId::FromPublicKey(k1->Public()), p2p::PeerId::FromPublicKey(k2->Public()));
  // The default location is the user's data directory.
  auto k3 = LoadOrCreateIdentity();
  ASSERT_TRUE(k3);
  // Equal seeds show that the call without a directory found the key made above, so it resolves to
  // the temporary home and does not create a second identity.
  EXPECT_EQ(k3->Seed(), k1->Seed());
}

TEST(Identity, UndecodableFileIsAnErrorAndKeepsItsContent) {
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  const std::string junk = "these are sixty-eight random bytes, not a libp2p private key......";
  home.Write(".quillbay/identity.key", junk);
  auto k = LoadOrCreateIdentity(dir);
  ASSERT_FALSE(k);
  EXPECT_NE(k.error().find("unmarshal private key"), std::string::npos) << k.error();
  // The peer id comes from this key and pairings are stored by id, so silently writing a new key
  // would make the device a stranger to its peers.
  EXPECT_EQ(*ReadFile(IdentityPath(dir)), junk);
}

TEST(Identity, UnreadableKeyPathIsNeverReplaced) {
  // A directory in the key file's place cannot be read; a new key must not
  // take its place either.
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  home.Write(".quillbay/identity.key/inside", "keep me");
  auto k = LoadOrCreateIdentity(dir);
  ASSERT_FALSE(k);
  // The prefix shows that the call fails at the write step. The file inside keeps the directory
  // from being empty, so a replacement would lose content.
  EXPECT_TRUE(k.error().starts_with("write identity: ")) << k.error();
  EXPECT_EQ(*ReadFile(IdentityPath(dir) + "/inside"), "keep me");
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries += e.path().filename() != "identity.key";
  EXPECT_EQ(entries, 0);
}

TEST(Identity, HumanReadableIdShapeStabilityAndSpread) {
  const std::regex shape("quillbay-([a-z]+)-([a-z]+)-([a-z]+)");
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const p2p::PeerId id = NewPeer();
    const std::string name = HumanReadableID(id);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_EQ(HumanReadableID(*p2p::PeerId::Decode(id.ToString())), name);
    names.insert(name);
  }
  // The words come from the key, not the common header: forty devices do not
  // all share a name.
  EXPECT_GT(names.size(), 30u);
  auto fixed = p2p::PeerId::Decode("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(fixed);
  // Tail "42d474fce27e": groups "42d4", "74fc", "e27e" -> codes summed mod 64.
  EXPECT_EQ(HumanReadableID(*fixed), "quillbay-shore-olive-oak");
}

TEST(Peers, PairRefreshRemoveAndLookup) {
  FakeClock clock(1000);
  PeerStore store;
  const p2p::PeerId a = NewPeer(), b = NewPeer();
  store.AddPeer(a, "laptop", clock);
  clock.Set(2000);
  store.AddPeer(b, "", clock);
  clock.Set(3000);
  store.AddPeer(a, "", clock);  // refresh: name emptied, last_seen moved, paired_at kept
  ASSERT_EQ(store.peers.size(), 2u);
  EXPECT_EQ(store.peers[0].id, a.ToString());
  EXPECT_EQ(store.peers[0].name, "");
  EXPECT_EQ(store.peers[0].paired_at, 1000);
  EXPECT_EQ(store.peers[0].last_seen, 3000);
  EXPECT_EQ(store.peers[0].human_id, HumanReadableID(a));
  EXPECT_FALSE(store.peers[0].connected);
  EXPECT_TRUE(store.IsPaired(a));

  clock.Set(4000);
  store.UpdateLastSeen(b, clock);
  EXPECT_EQ(store.peers[1].last_seen, 4000);
  // Were the unknown peer added instead, the size check after the first RemovePeer would find
  // three entries.
  store.UpdateLastSeen(NewPeer(), clock);  // unknown: nothing

  std::string upper = a.ToString();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  store.RemovePeer(upper);  // differs in case only: removes nothing
  EXPECT_EQ(store.peers.size(), 2u);
  store.RemovePeer(a.ToString());
  ASSERT_EQ(store.peers.size(), 1u);
  EXPECT_FALSE(store.IsPaired(a));
  EXPECT_TRUE(store.IsPaired(b));
}

TEST(Peers, FileFormatAndTolerantLoading) {
  testing::TempHome home;
  const std::string dir = home / ".quillbay";
  EXPECT_TRUE(LoadPeers(dir).empty());
  ASSERT_TRUE(SavePeers(dir, {}));
  // An empty list is written as null and not as [], and loading has to accept that form.
  EXPECT_EQ(*ReadFile(PeersPath(dir)), "{\n  \"peers\": null\n}");
  EXPECT_TRUE(LoadPeers(dir).empty());
  const std::vector<PeerInfo> list = {{"12D3KooWx", "quillbay-a-b-c", "desk", 5, 6, false}};
  ASSERT_TRUE(SavePeers(dir, list));
  EXPECT_EQ(*ReadFile(PeersPath(dir)),
            "{\n  \"peers\": [\n    {\n      \"id\": \"12D3KooWx\",\n      \"humanId\": \"quillbay-a-b-c\",\n"
            "      \"name\": \"desk\",\n      \"pairedAt\": 5,\n      \"lastSeen\": 6,\n      \"connected\": false\n"
            "    }\n  ]\n}");
  EXPECT_EQ(Stat(PeersPath(dir))->st_mode & 0777, 0644u);
  EXPECT_EQ(LoadPeers(dir), list);
  // The cases are no JSON, peers of the wrong type, a bad field in one entry, no peers key, and an
  // array at the top. A single bad entry empties the whole list.
  for (std::string bad : {"nope", R"({"peers": {}})", R"({"peers": [{"pairedAt": "x"}]})", R"({})", "[]"}) {
    ASSERT_TRUE(WriteFile(PeersPath(dir), bad, 0644));
    EXPECT_TRUE(LoadPeers(dir).empty()) << bad;
  }
}

}  // namespace
}  // namespace qb::sync
