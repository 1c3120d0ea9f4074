// Hostile peers against a real node on loopback: an unpaired peer's messages
// change nothing; a paired peer's messages naming paths that climb out,
// absolute paths, NUL bytes, names outside the syncable set, bookkeeping
// names or paths through a link change nothing on disk or in the state;
// messages over the size limit and a flood of streams (finished, garbage and
// never-finished) leave the node serving, with bounded memory, so that a
// later legitimate file lands.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/paths.h"
#include "p2p/host.h"
#include "p2p/codec/keys.h"
#include "support/temp_home.h"
#include "support/tree_watch.h"
#include "sync/base64.h"
#include "sync/engine.h"
#include "sync/message.h"
#include "sync/node.h"
#include "sync/state.h"
#include "sync/syncable.h"

namespace qb::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 10 ms for about ten seconds, then asks one last time, so a condition that turns true
// during the final sleep still counts. The long limit costs time only when a check fails.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Runs a real Engine and Node over a temporary home, with evil_ as a second host that is connected
// but not paired; tests that need pairing call AddPeer themselves. The message builders make the
// bytes that Send delivers, and a sentinel directory outside the home shows whether a write got
// out.
class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-sentinel-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    sentinel_ = tmpl;
    ASSERT_TRUE(WriteFile(sentinel_ + "/keep.md", "mine", 0644));
    home_.Write(".bashrc", "rc");
    home_.Write(".claude/agents/existing.md", "existing");
    home_.Write(".quillbay/settings.json", "{}");
    ASSERT_EQ(::symlink(sentinel_.c_str(), (home_ / ".claude/agents/link").c_str()), 0);

    NodeOptions o;
    o.data_dir = home_ / ".quillbay";
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto node = Node::NewNode(o);
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    EngineOptions eo;
    eo.home = home_.path();
    eo.events = &sink_;
    engine_ = std::make_unique<Engine>(*node_, eo);
    // Engine is built on a reference to the node, so the node comes first and learns of the engine
    // here, before the protocol is registered.
    node_->SetEngine(engine_.get());
    node_->RegisterProtocol();
    engine_->Start();
    engine_->WaitForBackgroundTasks();
    ASSERT_TRUE(engine_->AddToManifest({"~/.claude/agents/legit.md", "~/.claude/agents/existing.md"}));

    p2p::HostOptions ho;
    ho.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto key = p2p::PrivateKey::Generate();
    ASSERT_TRUE(key);
    auto host = p2p::Host::Create(std::move(*key), ho);
    ASSERT_TRUE(host) << host.error();
    evil_ = std::move(*host);
    ASSERT_TRUE(evil_->Connect(node_->PeerID(), node_->host().Addrs(), 10s));
  }

  // This runs even when an assertion stopped SetUp halfway, hence the null checks. The engine goes
  // before the node it refers to. Both are reset here and not left to member destruction, because
  // sink_, which the engine points to, is declared last and would be destroyed first.
  void TearDown() override {
    if (evil_) evil_->Close();
    if (engine_) engine_->Stop();
    if (node_) (void)node_->Stop();
    engine_.reset();
    node_.reset();
    std::error_code ec;
    fs::remove_all(sentinel_, ec);
  }

  // Sends one message on its own stream and waits until the node has
  // handled it (it closes the stream after handling, or resets it).
  void Send(const std::string& bytes) {
    // Results of the write and the read are ignored, since the node may reset the stream partway.
    // CloseWrite marks the end of the message, without which ReadAll could wait for a node that is
    // itself still reading.
    auto s = evil_->NewStream(node_->PeerID(), std::string(kSyncProtocolId), 10s);
    ASSERT_TRUE(s) << s.error();
    (void)s->Write(p2p::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    (void)s->CloseWrite();
    (void)s->ReadAll(1 << 20);
  }

  // Hash and size match the content, and the version vector credits evil_ with the change, so a
  // refusal has to come from the sender, the path, the manifest or the message size and not from a
  // malformed payload.
  std::string FileData(const std::string& path, const std::string& content, uint64_t counter = 1) {
    VersionVector v{{evil_->Id().ToString(), counter}};
    return EncodeMessage(kFileData,
                         FileDataPayload{path, Base64Encode(content), HashBytes(content), v, 1700000000,
                                         static_cast<int64_t>(content.size())});
  }
  std::string FileDelete(const std::string& path) {
    return EncodeMessage(kFileDelete, FileDeletePayload{path, {{evil_->Id().ToString(), 9}}, 1700000000});
  }
  std::string Announce(const std::string& path) {
    return EncodeMessage(kFileAnnounce, FileAnnouncePayload{path, "h", {{evil_->Id().ToString(), 9}}, 1, 1});
  }

  // A missing file reads as the empty string here, so content must not be empty, or the check
  // would pass with no file at all.
  void ExpectLegitLands(const std::string& name, const std::string& content) {
    const std::string path = "~/.claude/agents/" + name;
    ASSERT_TRUE(engine_->AddToManifest({path}));
    Send(FileData(path, content));
    EXPECT_TRUE(Eventually([&] { return ReadFile(home_ / (".claude/agents/" + name)).value_or("") == content; }))
        << name << " did not land";
  }

  qb::testing::TempHome home_;
  std::string sentinel_;
  std::unique_ptr<Node> node_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<p2p::Host> evil_;
  std::mutex mu_;
  std::vector<std::string> events_;
  // The callback may run on another thread while a test reads events_, so both sides take mu_. It
  // uses mu_ and events_, which therefore have to be declared before it.
  CallbackSink sink_{[this](std::string_view name, const Json& payload) {
    std::lock_guard g(mu_);
    events_.push_back(std::string(name) + " " + DumpJson(payload));
  }};
};

// The file messages name paths that SetUp put in the manifest, so a refusal cannot be blamed on
// the manifest and has to come from the missing pairing.
TEST_F(HostilePeerTest, UnpairedPeerChangesNothing) {
  const auto before = qb::testing::TreeSnapshot(home_.path());
  const auto state_before = engine_->GetState().files.size();
  for (const std::string& m : {FileData("~/.claude/agents/legit.md", "evil"), FileData("~/.claude/agents/existing.md", "evil"),
                               FileDelete("~/.claude/agents/existing.md"), Announce("~/.claude/agents/legit.md"),
                               EncodeMessage(kSyncRequest, SyncRequestPayload{})}) {
    Send(m);
  }
  EXPECT_EQ(qb::testing::TreeSnapshot(home_.path()), before);
  EXPECT_EQ(engine_->GetState().files.size(), state_before);
  std::lock_guard g(mu_);
  // Its request for the state only asks the page to pair back.
  ASSERT_EQ(events_.size(), 1u) << events_.front();
  EXPECT_TRUE(events_[0].starts_with("sync-pair-request ")) << events_[0];
  EXPECT_NE(events_[0].find(evil_->Id().ToString()), std::string::npos) << events_[0];
}

TEST_F(HostilePeerTest, PairedPeerCannotWriteOutsideTheSyncableSet) {
  ASSERT_TRUE(engine_->AddPeer(evil_->Id(), "evil"));
  const std::string top = "qb-escape-peer-top-" + std::to_string(::getpid()) + ".md";
  const std::string sb = Base(sentinel_);
  // From ~/.claude/agents, three ".." steps reach .claude, the home and then its parent, while two
  // stop in the home, where .bashrc lies outside the syncable set. The NUL is added as
  // std::string(1, '\0') because a string built from a plain literal would end at it; code that
  // cuts there would see just ~/.claude/agents/a.
  const std::vector<std::string> paths = {
      "~/../" + top,
      "~/.claude/agents/../../../" + sb + "/keep.md",
      "~/.claude/agents/../../.bashrc",
      "~/.claude/agents/../../" + top,
      sentinel_ + "/keep.md",
      "/" + top,
      std::string("~/.claude/agents/a") + std::string(1, '\0') + "/../../../.bashrc",
      "~/.bashrc",
      "~/.ssh/authorized_keys",
      "~/.quillbay/identity.key",
      "~/.quillbay/peers.json",
      "~/.quillbay/sync-state.json",
      "~/.quillbay/sync-manifest.json",
      "~/.claude/agents/sub/peers.json",
      "~/.claude/agents",
      "~/.claude/agents/",
      "~/.claude/agents/link/keep.md",
      "~/.claude/agents/link/new.md",
      "~/.claude/agents/" + std::string(5000, 'n') + ".md",
      "~//.claude/agents/x.md",
      "~/.claude/agents/./x.md",
      "~/.claude/agents/x/../y.md",
      "~",
      "~/",
      "",
      ".claude/agents/x.md",
  };
  // This comes before the snapshots and the copy of the state, so whatever these calls change
  // belongs to the baseline and is not blamed on the peer.
  for (const auto& p : paths) (void)engine_->AddToManifest({p});  // as if the page had asked for them
  const std::set<std::string> bookkeeping = {"sync-state.json", "sync-manifest.json", "peers.json"};
  const auto before = qb::testing::TreeSnapshot(home_.path(), bookkeeping);
  const auto before_sentinel = qb::testing::TreeSnapshot(sentinel_);
  const auto before_escape = qb::testing::TmpEntries("qb-escape-");
  const auto state_before = engine_->GetState().files;

  size_t sent = 0;
  for (const auto& p : paths) {
    SCOPED_TRACE(p.substr(0, 80));
    for (const std::string& m : {FileData(p, "evil"), FileDelete(p), Announce(p)}) Send(m), ++sent;
    // A sync-state carries the path as a key of files and not in a path field, so it needs a check
    // of its own. It is the fourth message for each path: 26 paths make 104, and the raw one below
    // makes 105.
    Json files = Json::object();
    files[p] = Json{{"hash", "h"}, {"modified", 1}, {"size", 1}, {"versions", {{evil_->Id().ToString(), 9}}},
                    {"deleted", false}, {"deletedAt", 0}};
    Send(DumpJson(Json{{"type", "sync-state"}, {"payload", {{"files", files}}}}));
    ++sent;
  }
  // Bytes that are not UTF-8 in a path, raw.
  Send(std::string("{\"type\":\"file-data\",\"payload\":{\"path\":\"~/.claude/agents/\xff.md\",\"content\":\"ZXZpbA==\"}}"));
  ++sent;
  // Send waits only until a message is handled. Background work has to end before the snapshots,
  // or a late write would go unnoticed.
  engine_->WaitForBackgroundTasks();

  EXPECT_EQ(qb::testing::TreeSnapshot(home_.path(), bookkeeping), before);
  EXPECT_EQ(qb::testing::TreeSnapshot(sentinel_), before_sentinel);
  EXPECT_EQ(qb::testing::TmpEntries("qb-escape-"), before_escape);
  EXPECT_FALSE(Exists("/tmp/" + top));
  const auto state_after = engine_->GetState().files;
  for (const auto& [path, v] : state_after) {
    EXPECT_TRUE(state_before.count(path)) << "state gained " << path.substr(0, 80);
  }
  std::printf("hostile peer paths: %zu paths, %zu messages\n", paths.size(), sent);
  ExpectLegitLands("legit.md", "legit content");
}

TEST_F(HostilePeerTest, OversizedMessagesAndStreamFloodsLeaveTheNodeServing) {
  ASSERT_TRUE(engine_->AddPeer(evil_->Id(), "evil"));
  const long rss_before = qb::testing::ProcStatusKiB("VmRSS:");

  // Over the 10 MiB limit: dropped, nothing written.
  const std::string big_content(8 << 20, 'b');  // 8 MiB is ~10.7 MiB in base64
  // The 8,388,608 raw bytes would fit the limit, but base64 makes them 11,184,812 characters,
  // above 10 MiB (10,485,760). Peer, path and manifest are in order, so the size has to be what
  // stops it.
  Send(FileData("~/.claude/agents/legit.md", big_content));
  Send(std::string(kMaxMessageSize + 1, '{'));
  EXPECT_FALSE(Exists(home_ / ".claude/agents/legit.md"));

  // A flood: finished garbage, finished well-formed messages for refused
  // paths, and streams that never finish, all at once.
  constexpr int kFlood = 500;
  std::vector<p2p::Stream> open;
  int opened = 0, refused = 0;
  for (int i = 0; i < kFlood; ++i) {
    auto s = evil_->NewStream(node_->PeerID(), std::string(kSyncProtocolId), 10s);
    if (!s) {
      ++refused;
      continue;
    }
    ++opened;
    // The remainder of i picks the kind, so the kinds arrive interleaved: 0 is garbage, 1 a
    // well-formed file for a path above the home (i = 4 gives ~/../flood-4.md), 2 a message cut
    // off before its payload. If all 500 streams open, that is 167, 167 and 166.
    std::string bytes = i % 3 == 0   ? std::string("garbage ") + std::to_string(i)
                        : i % 3 == 1 ? FileData("~/../flood-" + std::to_string(i) + ".md", "x")
                                     : std::string("{\"type\":\"file-data\",\"payload\":");  // never finished
    (void)s->Write(p2p::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (i % 3 != 2) (void)s->CloseWrite();
    open.push_back(std::move(*s));
  }
  // Memory is sampled while the unfinished streams are still open, as a reading taken only after
  // the reset could miss the peak.
  const long rss_flood = qb::testing::ProcStatusKiB("VmRSS:");

  // While the unfinished streams are still open they hold only this peer's
  // share of the handlers: another paired peer's file lands.
  {
    p2p::HostOptions ho;
    ho.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto key = p2p::PrivateKey::Generate();
    ASSERT_TRUE(key);
    auto other = p2p::Host::Create(std::move(*key), ho);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(engine_->AddPeer((*other)->Id(), "other"));
    const std::string path = "~/.claude/agents/after-flood.md";
    ASSERT_TRUE(engine_->AddToManifest({path}));
    ASSERT_TRUE((*other)->Connect(node_->PeerID(), node_->host().Addrs(), 10s));
    auto s = (*other)->NewStream(node_->PeerID(), std::string(kSyncProtocolId), 10s);
    ASSERT_TRUE(s) << s.error();
    VersionVector v{{(*other)->Id().ToString(), 1}};
    // Send uses evil_, so this message is built and sent by hand. The last value is the size:
    // "still serving" has 13 bytes.
    const std::string msg = EncodeMessage(
        kFileData, FileDataPayload{path, Base64Encode("still serving"), HashBytes("still serving"), v, 1700000000, 13});
    (void)s->Write(p2p::ByteView(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    (void)s->CloseWrite();
    (void)s->ReadAll(1 << 20);
    EXPECT_TRUE(Eventually([&] { return ReadFile(home_ / ".claude/agents/after-flood.md").value_or("") == "still serving"; }));
    (*other)->Close();
  }
  // Once they are gone, the flooding peer is served again too.
  for (auto& s : open) s.Reset();
  open.clear();
  ExpectLegitLands("after-reset.md", "still serving");

  // Both ends of the connection live in the test process, so the growth covers the sender's
  // buffers as well as the node's. The larger of the two readings counts.
  const long growth_mib = (std::max(rss_flood, qb::testing::ProcStatusKiB("VmRSS:")) - rss_before) / 1024;
  std::printf("hostile peer flood: %d streams opened, %d refused, RSS grew by %ld MiB\n", opened, refused, growth_mib);
  EXPECT_LT(growth_mib, 512);
  for (int i = 0; i < kFlood; ++i) EXPECT_FALSE(Exists(Dir(home_.path()) + "/flood-" + std::to_string(i) + ".md"));
}

}  // namespace
}  // namespace qb::sync

namespace qb::sync {
namespace {

// Temporary files that a killed atomic write leaves behind hold half a copy
// of some file, perhaps of a bookkeeping one: never scanned, never accepted.
TEST(AtomicWriteLeftovers, AreNeverSynced) {
  struct Case {
    const char* name;
    bool skipped;
  };
  // A leftover starts with a dot, has a name, and ends in .tmp- and exactly eight hex digits of
  // either case. The false cases break one part each: seven digits, a g among them, no leading
  // dot, no name before .tmp-, text after the digits, or no such ending at all.
  const Case cases[] = {
      {".sync-state.json.tmp-0a1b2c3d", true}, {".settings.json.tmp-ABCDEF12", true},
      {".crash.md.tmp-12345678", true},        {".x.tmp-0a1b2c3", false},
      {".x.tmp-0a1b2c3g", false},              {"x.md.tmp-0a1b2c3d", false},
      {".tmp-0a1b2c3d", false},                {"notes.tmp-0a1b2c3d.md", false},
      {"notes.md", false},
  };
  qb::testing::TempHome home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SkipSyncFile(std::string("~/.quillbay/") + c.name), c.skipped);
    // Hidden names are refused anyway; the others only when they are leftovers.
    const bool taken = !c.skipped && c.name[0] != '.';
    home.Write(std::string(".claude/agents/") + c.name, "half");
    const auto scanned = ScanSyncableFiles(home.path());
    // Scanning and accepting from a peer have to agree on each name. For example,
    // x.md.tmp-0a1b2c3d is taken by both, while .x.tmp-0a1b2c3 is no leftover but is still refused
    // as hidden.
    EXPECT_EQ(scanned.count(std::string("~/.claude/agents/") + c.name) == 1, taken);
    EXPECT_EQ(ResolvePeerPath(home.path(), std::string("~/.claude/agents/") + c.name).has_value(), taken);
  }
}

}  // namespace
}  // namespace qb::sync
