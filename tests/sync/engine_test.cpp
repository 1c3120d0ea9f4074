#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "sync/base64.h"
#include "sync/syncable.h"
#include "sync/fake_network.h"

namespace qb::sync {
namespace {

using testing::Device;
using testing::FakeNetwork;

const std::string kRel = ".claude/agents/a.md";
const std::string kPath = "~/" + kRel;

class EngineNet : public ::testing::Test {
 protected:
  explicit EngineNet(bool direct = false) : net(direct) {}

  Device& Add(const std::string& name) {
    devs.push_back(std::make_unique<Device>(net, name, clock));
    return *devs.back();
  }
  // Every device pairs every other and syncs `paths`.
  void PairAllAndSync(const std::vector<std::string>& paths) {
    for (auto& a : devs) {
      for (auto& b : devs)
        if (a != b) {
          ASSERT_TRUE(a->engine().AddPeer(b->id(), b->node().name()));
        }
      ASSERT_TRUE(a->engine().AddToManifest(paths));
    }
  }
  // A and B, paired, syncing kPath, both holding `content` there.
  std::pair<Device*, Device*> ConvergedPair(const std::string& content) {
    Device& a = Add("A");
    Device& b = Add("B");
    PairAllAndSync({kPath});
    Converged(a, b, kRel, content);
    return {&a, &b};
  }
  void Send(Device& from, Device& to, const std::string& bytes) { ASSERT_TRUE(from.node().SendToPeer(to.id(), bytes)); }
  // A path known to both sides at the same version.
  void Converged(Device& a, Device& b, const std::string& rel, const std::string& content) {
    a.Edit(rel, content);
    net.Pump();
    ASSERT_EQ(b.Read(rel), content);
    net.ClearLog();
    a.node().ClearEvents();
    b.node().ClearEvents();
  }

  FakeClock clock{1765800000};
  FakeNetwork net;
  std::vector<std::unique_ptr<Device>> devs;
};

TEST_F(EngineNet, ChangeIsAnnouncedRequestedAndWritten) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  a.Edit(kRel, "v1");
  net.Pump();
  EXPECT_EQ(net.Trace(), (std::vector<std::string>{"A>B:file-announce", "B>A:file-request", "A>B:file-data"}));
  EXPECT_EQ(b.Read(kRel), "v1");
  FileVersion fb = b.Entry(kPath);
  EXPECT_EQ(fb.hash, HashBytes("v1"));
  EXPECT_EQ(fb.versions, (VersionVector{{a.idText(), 1}}));
  EXPECT_EQ(fb.versions, a.Entry(kPath).versions);
  ASSERT_EQ(b.node().Events().size(), 1u);
  EXPECT_EQ(b.node().Events()[0].first, "file-synced");
  EXPECT_EQ(b.node().Events()[0].second, (EventDetails{{"path", kPath}, {"peerId", a.idText()}}));

  // The watcher's event for the file just written announces nothing.
  net.ClearLog();
  b.engine().OnLocalFileChange(b.Abs(kRel));
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());
  // Saving the same bytes again announces nothing either.
  a.Edit(kRel, "v1");
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());
  // An explicit sync announces with the own counter one higher; B fetches it.
  ASSERT_TRUE(a.engine().SyncFile(kPath));
  net.Pump();
  EXPECT_EQ(net.Count("file-announce"), 1u);
  EXPECT_EQ(b.Entry(kPath).versions, (VersionVector{{a.idText(), 2}}));
  // State reached the file.
  EXPECT_EQ(LoadSyncState(DataDir(b.home())).files[kPath].versions, (VersionVector{{a.idText(), 2}}));
}

TEST_F(EngineNet, CatchUpAfterConnecting) {
  Device& a = Add("A");
  Device& b = Add("B");
  const std::string other = "~/.cursor/rules/r.mdc", outside = "~/.kiro/steering/s.md", gone = "~/.amp/skills/g.md";
  PairAllAndSync({kPath, other, gone});
  ASSERT_TRUE(a.engine().AddToManifest({outside}));  // only A syncs this one
  net.Disconnect(a.id(), b.id());
  a.Write(kRel, "one");
  a.Write(".cursor/rules/r.mdc", "two");
  a.Write(".kiro/steering/s.md", "three");
  a.Write(".amp/skills/g.md", "four");
  a.engine().Start();  // start-up rescan
  a.engine().WaitForBackgroundTasks();
  EXPECT_EQ(a.engine().GetState().files.size(), 4u);
  ASSERT_EQ(::unlink(a.Abs(".amp/skills/g.md").c_str()), 0);
  a.engine().OnLocalFileChange(a.Abs(".amp/skills/g.md"));  // a deletion marker B never knew
  EXPECT_TRUE(a.Entry(gone).deleted);
  net.Reconnect(a.id(), b.id());
  net.ClearLog();

  Send(b, a, EncodeMessage(kSyncRequest, SyncRequestPayload{}));
  net.Pump();
  auto trace = net.Trace();
  std::sort(trace.begin() + 2, trace.end());
  EXPECT_EQ(trace, (std::vector<std::string>{"B>A:sync-request", "A>B:sync-state", "A>B:file-data", "A>B:file-data",
                                             "B>A:file-request", "B>A:file-request"}));
  EXPECT_EQ(b.Read(kRel), "one");
  EXPECT_EQ(b.Read(".cursor/rules/r.mdc"), "two");
  EXPECT_FALSE(b.Has(".kiro/steering/s.md"));
  EXPECT_FALSE(b.engine().GetState().files.contains(gone));
  // Asking again finds nothing newer.
  net.ClearLog();
  Send(b, a, EncodeMessage(kSyncRequest, SyncRequestPayload{}));
  net.Pump();
  EXPECT_EQ(net.Trace(), (std::vector<std::string>{"B>A:sync-request", "A>B:sync-state"}));
}

TEST_F(EngineNet, DeletionMovesThePeersCopyToTheTrash) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "doomed");
  ASSERT_EQ(::unlink(a.Abs(kRel).c_str()), 0);
  a.engine().OnLocalFileChange(a.Abs(kRel));
  net.Pump();
  EXPECT_EQ(net.Trace(), (std::vector<std::string>{"A>B:file-delete"}));
  EXPECT_FALSE(b.Has(kRel));
  EXPECT_EQ(*ReadFile(TrashDir(b.home()) + "/" + LocalStamp(clock.NowUnix()) + "-a.md"), "doomed");
  FileVersion fb = b.Entry(kPath);
  EXPECT_TRUE(fb.deleted);
  EXPECT_EQ(fb.deleted_at, clock.NowUnix());
  EXPECT_EQ(fb.hash, "");
  EXPECT_EQ(fb.versions, (VersionVector{{a.idText(), 2}}));
  EXPECT_EQ(b.node().EventNames(), (std::vector<std::string>{"file-deleted-remote"}));

  // A deletion of a path never tracked leaves a marker with only the own counter.
  const std::string never = ".claude/agents/never.md";
  ASSERT_TRUE(a.engine().AddToManifest({"~/" + never}));
  a.engine().OnLocalFileChange(a.Abs(never));
  EXPECT_EQ(a.Entry("~/" + never).versions, (VersionVector{{a.idText(), 1}}));
  net.Pump();
  // B has no such file: the marker is recorded and the event raised all the same.
  EXPECT_TRUE(b.Entry("~/" + never).deleted);
  EXPECT_EQ(b.node().EventNames().back(), "file-deleted-remote");
}

TEST_F(EngineNet, ThreeDevicesConverge) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");
  const std::string rel2 = ".claude.json";
  PairAllAndSync({kPath, "~/" + rel2});
  a.Edit(kRel, "from A");
  net.Pump();
  c.Edit(kRel, "from C");
  net.Pump();
  b.Edit(rel2, "{\"b\": 1}");
  net.Pump();
  a.Edit(rel2, "{\"a\": 2}");
  net.Pump();
  for (Device* d : {&a, &b, &c}) {
    EXPECT_EQ(d->Read(kRel), "from C") << d->node().name();
    EXPECT_EQ(d->Read(rel2), "{\"a\": 2}") << d->node().name();
    EXPECT_TRUE(d->engine().GetConflicts().empty());
  }
  for (const std::string& p : {kPath, "~/" + rel2}) {
    EXPECT_EQ(CompareVersions(a.Entry(p).versions, b.Entry(p).versions), Comparison::kEqual) << p;
    EXPECT_EQ(CompareVersions(b.Entry(p).versions, c.Entry(p).versions), Comparison::kEqual) << p;
  }
  EXPECT_EQ(a.Entry(kPath).versions, (VersionVector{{a.idText(), 1}, {c.idText(), 1}}));
}

// Both devices change the file before hearing of the other's change.
class ConflictTest : public EngineNet {
 protected:
  void SetUp() override {
    a = &Add("A");
    b = &Add("B");
    PairAllAndSync({kPath});
    Converged(*a, *b, kRel, "base");
    a->Edit(kRel, "A's edit");
    b->Edit(kRel, "B's edit");
    net.Pump();
  }
  Device* a = nullptr;
  Device* b = nullptr;
};

TEST_F(ConflictTest, ConcurrentEditsAreStoredOnBothSides) {
  EXPECT_EQ(a->Read(kRel), "A's edit");
  EXPECT_EQ(b->Read(kRel), "B's edit");
  auto cs = b->engine().GetConflicts();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].path, kPath);
  EXPECT_EQ(cs[0].local_content, "B's edit");
  EXPECT_EQ(cs[0].local_hash, HashBytes("B's edit"));
  EXPECT_EQ(cs[0].remote_content, "A's edit");
  EXPECT_EQ(cs[0].remote_hash, HashBytes("A's edit"));
  EXPECT_EQ(cs[0].remote_peer, a->idText());
  EXPECT_EQ(cs[0].detected_at, clock.NowUnix());
  EXPECT_EQ(b->node().EventNames(), (std::vector<std::string>{"sync-conflict", "sync-conflict-stored"}));
  EXPECT_EQ(b->node().Events()[0].second, (EventDetails{{"path", kPath}, {"peerId", a->idText()}}));
  ASSERT_EQ(a->engine().GetConflicts().size(), 1u);
  EXPECT_EQ(a->engine().GetConflicts()[0].remote_content, "B's edit");
  // The entries did not move.
  EXPECT_EQ(b->Entry(kPath).hash, HashBytes("B's edit"));
  // Stored conflicts survive a restart.
  b->Restart(clock);
  EXPECT_EQ(b->engine().GetConflicts().size(), 1u);
}

TEST_F(ConflictTest, ErrorsLeaveTheConflictListed) {
  auto r = b->engine().ResolveConflict(kPath, "Keep-Local");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown resolution: Keep-Local (expected keep-local, keep-remote, or keep-both)");
  auto n = b->engine().ResolveConflict("~/.claude/agents/other.md", "keep-local");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no conflict found for path: ~/.claude/agents/other.md");
  EXPECT_EQ(b->engine().GetConflicts().size(), 1u);
}

TEST_F(ConflictTest, EachResolution) {
  const VersionVector before = b->Entry(kPath).versions;
  const VersionVector remote = a->Entry(kPath).versions;
  const std::string own = b->idText();
  net.Disconnect(a->id(), b->id());  // A keeps its conflict while B tries each resolution
  struct Case {
    std::string resolution;
    std::string file_after;
    bool copy;
  } cases[] = {{"keep-local", "B's edit", false}, {"keep-remote", "A's edit", false}, {"keep-both", "B's edit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    // Re-create the same stored conflict for each resolution.
    SyncState st = b->engine().GetState();
    ASSERT_EQ(st.conflicts.size(), 1u);
    net.ClearLog();
    ASSERT_TRUE(b->engine().ResolveConflict(kPath, c.resolution));
    EXPECT_TRUE(b->engine().GetConflicts().empty());
    EXPECT_EQ(b->Read(kRel), c.file_after);
    // Both sides' vectors, plus one tick of the resolving device.
    VersionVector want = MergeVersions(before, remote);
    ++want[own];
    EXPECT_EQ(b->Entry(kPath).versions, want);
    EXPECT_EQ(CompareVersions(want, remote), Comparison::kLocalNewer);
    const std::string copy = b->Abs(".claude/agents/a.conflict-" + LocalStamp(clock.NowUnix()) + ".md");
    EXPECT_EQ(Exists(copy), c.copy);
    if (c.copy) {
      EXPECT_EQ(*ReadFile(copy), "A's edit");
      ASSERT_EQ(::unlink(copy.c_str()), 0);
    }
    if (c.resolution == "keep-remote") {
      EXPECT_EQ(b->Entry(kPath).hash, HashBytes("A's edit"));
    }
    // The resolved version is for the peer too; cut off, it is kept for it.
    EXPECT_EQ(b->engine().Undelivered(), (std::map<std::string, std::set<std::string>>{{a->idText(), {kPath}}}));
    // Put things back for the next case.
    ASSERT_TRUE(WriteFile(b->Abs(kRel), "B's edit", 0644));
    b->engine().Stop();
    st.files[kPath].versions = before;
    ASSERT_TRUE(st.Save(SyncStatePath(DataDir(b->home()))));
    b->Restart(clock);
  }
}

TEST_F(ConflictTest, KeepBothCopiesNeverReplaceEachOtherAndNamesFollowTheLastElement) {
  // A second conflict for the same path, resolved in the same second.
  SyncState st = b->engine().GetState();
  st.conflicts.push_back(st.conflicts[0]);
  st.conflicts[1].remote_content = "second";
  st.conflicts.push_back(SyncConflict{"~/.claude/agents/v1.2/README", "", "", a->idText(), 1, "", "no ext", {}});
  b->engine().Stop();
  ASSERT_TRUE(st.Save(SyncStatePath(DataDir(b->home()))));
  b->Restart(clock);
  ASSERT_TRUE(b->engine().ResolveConflict(kPath, "keep-both"));
  ASSERT_EQ(b->engine().GetConflicts().size(), 2u);  // the second stays
  ASSERT_TRUE(b->engine().ResolveConflict(kPath, "keep-both"));
  const std::string stamp = LocalStamp(clock.NowUnix());
  EXPECT_EQ(b->Read(".claude/agents/a.conflict-" + stamp + ".md"), "A's edit");
  EXPECT_EQ(b->Read(".claude/agents/a.conflict-" + stamp + "-2.md"), "second");
  // No extension in the last element: the stamp ends the name, even with a dotted directory.
  b->Write(".claude/agents/v1.2/README", "mine");
  ASSERT_TRUE(b->engine().ResolveConflict("~/.claude/agents/v1.2/README", "keep-both"));
  EXPECT_EQ(b->Read(".claude/agents/v1.2/README.conflict-" + stamp), "no ext");
  EXPECT_TRUE(b->engine().GetConflicts().empty());
}

// After a resolution, later edits on either side are ordinary updates.
TEST(ConflictLife, ResolvedConflictsStayResolved) {
  struct Case {
    std::string a_resolution, b_resolution;  // "" = that side does not resolve
    std::string content_after;               // on both devices
    bool conflict_again;                     // resolutions to different files conflict once more
  } cases[] = {
      {"", "keep-local", "B2", false},
      {"", "keep-remote", "A2", false},
      {"", "keep-both", "B2", false},
      {"keep-remote", "keep-local", "B2", false},  // both resolve, to equal files
      {"keep-local", "keep-remote", "A2", false},
      {"keep-both", "keep-remote", "A2", false},
      {"keep-local", "keep-local", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a_resolution + "/" + c.b_resolution);
    FakeClock clock{1765800000};
    FakeNetwork net;
    Device a(net, "A", clock), b(net, "B", clock);
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      ASSERT_TRUE(x->engine().AddPeer(y->id(), y->node().name()));
      ASSERT_TRUE(x->engine().AddToManifest({kPath}));
    }
    a.Edit(kRel, "base");
    net.Pump();
    // Each side saves twice before hearing of the other (an editor's truncate
    // and write): still one stored conflict per side.
    a.Edit(kRel, "A1");
    a.Edit(kRel, "A2");
    b.Edit(kRel, "B1");
    b.Edit(kRel, "B2");
    net.Pump();
    ASSERT_EQ(a.engine().GetConflicts().size(), 1u);
    ASSERT_EQ(b.engine().GetConflicts().size(), 1u);
    EXPECT_EQ(a.engine().GetConflicts()[0].remote_content, "B2");
    EXPECT_EQ(b.engine().GetConflicts()[0].remote_content, "A2");
    // A sync-state exchange brings the same versions again: nothing new.
    ASSERT_TRUE(a.node().SendToPeer(b.id(), EncodeMessage(kSyncRequest, SyncRequestPayload{})));
    ASSERT_TRUE(b.node().SendToPeer(a.id(), EncodeMessage(kSyncRequest, SyncRequestPayload{})));
    net.Pump();
    ASSERT_EQ(a.engine().GetConflicts().size(), 1u);
    ASSERT_EQ(b.engine().GetConflicts().size(), 1u);

    if (!c.a_resolution.empty()) {
      ASSERT_TRUE(a.engine().ResolveConflict(kPath, c.a_resolution));
    }
    ASSERT_TRUE(b.engine().ResolveConflict(kPath, c.b_resolution));
    a.node().ClearEvents();
    b.node().ClearEvents();
    net.Pump();
    if (c.conflict_again) {
      EXPECT_EQ(a.engine().GetConflicts().size(), 1u);
      EXPECT_EQ(b.engine().GetConflicts().size(), 1u);
      continue;
    }
    EXPECT_TRUE(a.engine().GetConflicts().empty());
    EXPECT_TRUE(b.engine().GetConflicts().empty());
    EXPECT_EQ(a.Read(kRel), c.content_after);
    EXPECT_EQ(b.Read(kRel), c.content_after);
    EXPECT_EQ(a.Entry(kPath).versions, b.Entry(kPath).versions);

    // Three more edits on each side, in turn: each is fetched as an ordinary update.
    for (int i = 0; i < 3; ++i) {
      for (Device* d : {&a, &b}) {
        Device* other = d == &a ? &b : &a;
        const std::string text = d->node().name() + " later " + std::to_string(i);
        net.ClearLog();
        other->node().ClearEvents();
        d->Edit(kRel, text);
        net.Pump();
        const std::string from = d->node().name(), to = other->node().name();
        EXPECT_EQ(net.Trace(), (std::vector<std::string>{from + ">" + to + ":file-announce",
                                                          to + ">" + from + ":file-request",
                                                          from + ">" + to + ":file-data"}));
        EXPECT_EQ(other->Read(kRel), text);
        EXPECT_EQ(other->node().EventNames(), (std::vector<std::string>{"file-synced"}));
      }
    }
    EXPECT_TRUE(a.engine().GetConflicts().empty());
    EXPECT_TRUE(b.engine().GetConflicts().empty());
  }
}

// Two versions with the same content merge their vectors instead of conflicting.
TEST_F(EngineNet, SameContentOnBothSidesIsNoConflict) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "base");
  a.Edit(kRel, "same");
  b.Edit(kRel, "same");
  net.Pump();
  EXPECT_TRUE(a.engine().GetConflicts().empty());
  EXPECT_TRUE(b.engine().GetConflicts().empty());
  EXPECT_EQ(net.Count("file-data"), 0u);
  const VersionVector both{{a.idText(), 2}, {b.idText(), 1}};
  EXPECT_EQ(a.Entry(kPath).versions, both);
  EXPECT_EQ(b.Entry(kPath).versions, both);
  a.Edit(kRel, "next");
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "next");
  EXPECT_TRUE(b.engine().GetConflicts().empty());
}

// An edit that could not be delivered is kept per peer and goes over at the
// next contact, without anyone asking for it.
TEST_F(EngineNet, EditDuringAnOutageArrivesAtTheNextContact) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");  // paired, never reachable
  PairAllAndSync({kPath});
  net.Disconnect(a.id(), c.id());
  net.Disconnect(b.id(), c.id());
  Converged(a, b, kRel, "base");
  size_t delivered = 99;
  a.Write(kRel, "connected");
  ASSERT_TRUE(a.engine().SyncFiles({kPath}, &delivered));
  EXPECT_EQ(delivered, 1u);  // B only
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "connected");

  net.Disconnect(a.id(), b.id());
  a.Write(kRel, "during the outage");
  ASSERT_TRUE(a.engine().SyncFiles({kPath}, &delivered));
  EXPECT_EQ(delivered, 0u);
  const std::map<std::string, std::set<std::string>> missed{{b.idText(), {kPath}}, {c.idText(), {kPath}}};
  EXPECT_EQ(a.engine().Undelivered(), missed);
  // Retries while the link is down reach nobody and forget nothing.
  a.engine().ExchangeSyncState(true);
  net.Pump();
  EXPECT_EQ(a.engine().Undelivered(), missed);
  EXPECT_EQ(b.Read(kRel), "connected");

  net.Reconnect(a.id(), b.id());
  net.ClearLog();
  a.engine().ExchangeSyncState(true);  // the retry timer's step
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "during the outage");
  std::vector<std::string> want = {"A>B:sync-request",   "A>C:sync-request", "B>A:sync-state",
                                   "A>B:file-announce", "B>A:file-request", "A>B:file-data"};
  auto trace = net.Trace();
  std::sort(trace.begin(), trace.begin() + 2);
  EXPECT_EQ(trace, want);
  EXPECT_EQ(b.node().EventNames().back(), "file-synced");
  // B asked for it: only C still misses it.
  EXPECT_EQ(a.engine().Undelivered(), (std::map<std::string, std::set<std::string>>{{c.idText(), {kPath}}}));

  // A deletion missed during an outage goes over at the next contact too
  // (on connecting, the node asks the peer for its state).
  net.Disconnect(a.id(), b.id());
  ASSERT_EQ(::unlink(a.Abs(kRel).c_str()), 0);
  a.engine().OnLocalFileChange(a.Abs(kRel));
  net.Reconnect(a.id(), b.id());
  Send(a, b, EncodeMessage(kSyncRequest, SyncRequestPayload{}));
  net.Pump();
  EXPECT_FALSE(b.Has(kRel));
  EXPECT_TRUE(b.Entry(kPath).deleted);
  // The periodic exchange with every connected peer finds nothing to do.
  net.ClearLog();
  a.engine().ExchangeSyncState(false);
  net.Pump();
  EXPECT_EQ(net.Trace(), (std::vector<std::string>{"A>B:sync-request", "B>A:sync-state"}));
  EXPECT_EQ(a.engine().Undelivered(), (std::map<std::string, std::set<std::string>>{{c.idText(), {kPath}}}));
}

// A large batch goes out as "sync-state" messages of its entries rather than
// one announcement per file; the peer asks for each file it lacks either way.
// Missed while the link was down, every path of it is kept for the next contact.
TEST(LargeBatch, GoesOutAsSyncStateAndEveryFileArrives) {
  struct Case {
    const char* name;
    int files;
    bool connected;
    size_t announces, states;
  };
  for (const Case& c : {Case{"small batch, one announcement each", 63, true, 63, 0},
                        Case{"large batch, one sync-state", 64, true, 0, 1},
                        Case{"larger than one message", 150, true, 0, 3},
                        Case{"large batch during an outage", 70, false, 0, 0}}) {
    FakeClock clock{1765800000};
    FakeNetwork net;
    Device a(net, "A", clock, EngineOptions{.state_batch_chunk = 64});
    Device b(net, "B", clock);
    std::vector<std::string> paths, rels;
    for (int i = 0; i < c.files; ++i) {
      rels.push_back(".claude/skills/s" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".md");
      a.Write(rels.back(), "content " + std::to_string(i));
      paths.push_back("~/" + rels.back());
    }
    ASSERT_TRUE(a.engine().AddPeer(b.id(), "B"));
    ASSERT_TRUE(b.engine().AddPeer(a.id(), "A"));
    ASSERT_TRUE(a.engine().AddToManifest(paths));
    ASSERT_TRUE(b.engine().AddToManifest(paths));
    if (!c.connected) net.Disconnect(a.id(), b.id());
    size_t delivered = 99;
    ASSERT_TRUE(a.engine().SyncFiles(paths, &delivered)) << c.name;
    EXPECT_EQ(delivered, c.connected ? 1u : 0u) << c.name;
    net.Pump();
    EXPECT_EQ(net.Count(std::string(kFileAnnounce)), c.announces) << c.name;
    EXPECT_EQ(net.Count(std::string(kSyncStateType)), c.states) << c.name;
    if (!c.connected) {
      // Kept, every path of the batch, and sent at the next contact.
      const std::set<std::string> all(paths.begin(), paths.end());
      EXPECT_EQ(a.engine().Undelivered(), (std::map<std::string, std::set<std::string>>{{b.idText(), all}})) << c.name;
      net.Reconnect(a.id(), b.id());
      a.engine().ExchangeSyncState(true);
      net.Pump();
    }
    EXPECT_EQ(net.Count(std::string(kFileRequest)), static_cast<size_t>(c.files)) << c.name;
    EXPECT_EQ(net.Count(std::string(kFileData)), static_cast<size_t>(c.files)) << c.name;
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(b.Read(rels[i]), "content " + std::to_string(i)) << c.name;
      EXPECT_EQ(b.Entry(paths[i]).versions, (VersionVector{{a.idText(), 1}})) << c.name << " " << paths[i];
    }
    EXPECT_TRUE(a.engine().Undelivered().empty()) << c.name;
  }
}

TEST_F(ConflictTest, KeepRemoteRecreatesAMissingDirectory) {
  std::filesystem::remove_all(b->Abs(".claude/agents"));
  ASSERT_TRUE(b->engine().ResolveConflict(kPath, "keep-remote"));
  EXPECT_EQ(b->Read(kRel), "A's edit");
}

TEST_F(EngineNet, ConflictCompletedByAnotherPeerNamesTheAnnouncingPeer) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "base");
  net.Pump();
  b.Write(kRel, "B local");
  b.engine().OnLocalFileChange(b.Abs(kRel));  // announces to A and C
  net.Disconnect(a.id(), b.id());
  net.Disconnect(c.id(), b.id());
  net.Pump();
  net.Reconnect(a.id(), b.id());
  net.Reconnect(c.id(), b.id());
  // A changes concurrently and announces to B; B asks A, but C's copy arrives first.
  a.Edit(kRel, "A edit");
  FileVersion av = a.Entry(kPath);
  net.Disconnect(a.id(), b.id());  // A's answer is lost
  net.Pump();
  ASSERT_TRUE(b.engine().GetConflicts().empty());
  net.Reconnect(a.id(), b.id());
  Send(a, b, EncodeMessage(kFileAnnounce, FileAnnouncePayload{kPath, av.hash, av.versions, av.modified, av.size}));
  net.Disconnect(a.id(), b.id());
  net.Pump();  // pending conflict on B; the request to A is lost
  Send(c, b,
       EncodeMessage(kFileData, FileDataPayload{kPath, Base64Encode("C copy"), HashBytes("C copy"), {}, 1, 6}));
  net.Pump();
  auto cs = b.engine().GetConflicts();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].remote_peer, a.idText());
  EXPECT_EQ(cs[0].remote_content, "C copy");
  EXPECT_EQ(b.Read(kRel), "B local");
}

TEST_F(EngineNet, UnpairedSenderChangesNothing) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");
  ASSERT_TRUE(a.engine().AddPeer(b.id(), "B"));
  ASSERT_TRUE(c.engine().AddPeer(a.id(), "A"));
  ASSERT_TRUE(a.engine().AddToManifest({kPath}));
  a.Edit(kRel, "mine");
  const SyncState before = a.engine().GetState();
  net.ClearLog();
  const std::string msgs[] = {
      EncodeMessage(kFileData, FileDataPayload{kPath, Base64Encode("evil"), HashBytes("evil"), {{c.idText(), 9}}, 1, 4}),
      EncodeMessage(kFileAnnounce, FileAnnouncePayload{kPath, "h", {{c.idText(), 9}}, 1, 1}),
      EncodeMessage(kFileDelete, FileDeletePayload{kPath, {{c.idText(), 9}}, 5}),
      EncodeMessage(kFileRequest, FileRequestPayload{kPath}),
      EncodeMessage(kSyncRequest, SyncRequestPayload{}),
      EncodeMessage(kSyncStateType, SyncStatePayload{{{kPath, FileVersion{"h", 1, 1, {{c.idText(), 9}}, false, 0}}}}),
  };
  for (const auto& m : msgs) Send(c, a, m);
  net.Pump();
  EXPECT_EQ(net.Count("file-data") + net.Count("sync-state") + net.Count("file-request"), 3u);  // C's own sends only
  for (const auto& s : net.Log()) EXPECT_EQ(s.from, "C");
  EXPECT_EQ(a.Read(kRel), "mine");
  const SyncState after = a.engine().GetState();
  EXPECT_EQ(ToJson(after), ToJson(before));
  // The one trace the unanswered "sync-request" leaves: a prompt for the page.
  const auto events = a.node().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "sync-pair-request");
  EXPECT_EQ(events[0].second, (EventDetails{{"peerId", c.idText()}, {"humanId", HumanReadableID(c.id())}}));
}

TEST_F(EngineNet, PairRequestIsRaisedOncePerSenderPerMinuteAndNeverAnswered) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");
  Device& d = Add("D");
  ASSERT_TRUE(a.engine().AddPeer(b.id(), "B"));
  const std::string request = EncodeMessage(kSyncRequest, SyncRequestPayload{});
  const std::string announce = EncodeMessage(kFileAnnounce, FileAnnouncePayload{kPath, "h", {{c.idText(), 1}}, 1, 1});
  struct Step {
    int64_t advance;
    Device* from;
    const std::string* bytes;
    bool prompt;  // whether A's page is told
  } steps[] = {
      {0, &c, &request, true},
      {0, &c, &request, false},    // same minute
      {59, &c, &request, false},   // still within it
      {0, &d, &request, true},     // another sender has its own minute
      {1, &c, &request, true},     // 60 s after C's prompt
      {0, &c, &announce, false},   // only a request for the state asks to pair
      {0, &b, &request, false},    // a paired sender is answered instead
      {-30, &c, &request, true},   // a clock stepped back silences no sender for good
      {0, &c, &request, false},
  };
  const std::string pd = PeersPath(DataDir(a.engine().Home()));
  const auto peers_before = ReadFile(pd);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    clock.Advance(st.advance);
    a.node().ClearEvents();
    net.ClearLog();
    Send(*st.from, a, *st.bytes);
    net.Pump();
    const auto ev = a.node().Events();
    if (st.prompt) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].first, "sync-pair-request");
      EXPECT_EQ(ev[0].second.at("peerId"), st.from->idText());
      EXPECT_EQ(ev[0].second.at("humanId"), st.from->node().HumanID());
    } else {
      EXPECT_TRUE(ev.empty());
    }
    // Nothing goes back to an unpaired sender; the paired one gets its state.
    std::vector<std::string> back;
    for (const auto& s : net.Log())
      if (s.from == "A") back.push_back(s.to + ":" + s.type);
    EXPECT_EQ(back, st.from == &b ? std::vector<std::string>{"B:sync-state"} : std::vector<std::string>{});
  }
  EXPECT_FALSE(a.engine().IsPairedPeer(c.id()));
  EXPECT_FALSE(a.engine().IsPairedPeer(d.id()));
  EXPECT_EQ(ReadFile(pd), peers_before);
}

TEST_F(EngineNet, HostilePathsAndPathsOutsideTheManifestChangeNothing) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  const std::string victim = b.Write("victim.txt", "safe");
  b.Write(".bashrc", "rc");
  net.ClearLog();
  const SyncState before = b.engine().GetState();
  const std::string hostile[] = {"~/../../tmp/x", "~/.bashrc", "~/victim.txt", ".claude/agents/a.md",
                                 "~/.claude/agents/../../victim.txt", "~/.quillbay/peers.json", "/etc/passwd"};
  for (const auto& p : hostile) {
    Send(a, b, EncodeMessage(kFileData, FileDataPayload{p, Base64Encode("owned"), "h", {{a.idText(), 1}}, 1, 5}));
    Send(a, b, EncodeMessage(kFileDelete, FileDeletePayload{p, {{a.idText(), 1}}, 1}));
    Send(a, b, EncodeMessage(kFileAnnounce, FileAnnouncePayload{p, "h", {{a.idText(), 1}}, 1, 5}));
    Send(a, b, EncodeMessage(kFileRequest, FileRequestPayload{p}));
  }
  Send(a, b, EncodeMessage(kSyncStateType, SyncStatePayload{{{"~/.bashrc", FileVersion{"h", 1, 1, {{a.idText(), 1}}}}}}));
  // In the syncable set but not in B's manifest: announced, never requested.
  Send(a, b, EncodeMessage(kFileAnnounce, FileAnnouncePayload{"~/.claude/agents/unsynced.md", "h", {{a.idText(), 1}}, 1, 5}));
  net.Pump();
  for (const auto& s : net.Log()) EXPECT_EQ(s.from, "A") << s.type;
  EXPECT_EQ(*ReadFile(victim), "safe");
  EXPECT_EQ(b.Read(".bashrc"), "rc");
  EXPECT_FALSE(Exists("/tmp/x") && ReadFile("/tmp/x").value_or("") == "owned");
  EXPECT_EQ(ToJson(b.engine().GetState()), ToJson(before));
  // Only the syncable path is offered to the user; nothing else is raised.
  ASSERT_EQ(b.node().Events().size(), 1u);
  EXPECT_EQ(b.node().Events()[0].first, "sync-share-offer");
  ASSERT_EQ(b.engine().GetShareOffers().size(), 1u);
  EXPECT_EQ(b.engine().GetShareOffers()[0].paths, (std::vector<std::string>{"~/.claude/agents/unsynced.md"}));
  EXPECT_FALSE(Exists(TrashDir(b.home())));
}

TEST_F(EngineNet, ProtocolEdgeCases) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "v1");
  const FileVersion fa = a.Entry(kPath);
  // An announcement equal to or behind the receiver's entry asks for nothing, whatever its hash.
  Send(a, b, EncodeMessage(kFileAnnounce, FileAnnouncePayload{kPath, "different", fa.versions, 1, 1}));
  Send(a, b, EncodeMessage(kFileAnnounce, FileAnnouncePayload{kPath, "different", {}, 1, 1}));
  // Unknown types and undecodable payloads: no answer.
  Send(a, b, R"({"type":"file-explode","payload":{"path":"~/.claude/agents/a.md"}})");
  Send(a, b, R"({"type":"file-request"})");
  Send(a, b, R"({"type":"file-announce","payload":{"path":42}})");
  net.Pump();
  for (const auto& s : net.Log()) EXPECT_EQ(s.from, "A") << s.type;
  // A sync request is answered alike whatever its payload.
  for (const char* req : {R"({"type":"sync-request","payload":{}})", R"({"type":"sync-request","payload":null})",
                          R"({"type":"sync-request"})", R"({"type":"sync-request","payload":[1]})"}) {
    net.ClearLog();
    Send(a, b, req);
    net.Pump();
    EXPECT_EQ(net.Trace(), (std::vector<std::string>{"A>B:sync-request", "B>A:sync-state"})) << req;
  }
  // Garbage is logged with the sender and dropped.
  static std::vector<std::string> lines;
  lines.clear();
  SetLogSink([](std::string_view l) { lines.emplace_back(l); });
  b.engine().HandleIncoming(a.id(), "not json");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sync: failed to decode message from " + a.idText() + ": "), std::string::npos) << lines[0];
}

TEST_F(EngineNet, SyncStateWithManyNewerEntriesRequestsEachOnItsOwnStream) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({});
  SyncStatePayload st;
  std::vector<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    paths.push_back("~/.amp/skills/s" + std::to_string(i) + ".md");
    st.files[paths.back()] = FileVersion{"h", 1, 1, {{a.idText(), 1}}, false, 0};
  }
  ASSERT_TRUE(b.engine().AddToManifest(paths));
  net.ClearLog();
  Send(a, b, EncodeMessage(kSyncStateType, st));
  net.Pump();
  EXPECT_EQ(net.Count("file-request"), 100u);  // A has none of them, so nothing comes back
}

TEST_F(EngineNet, LocalSideRules) {
  Device& a = Add("A");
  Add("B");
  PairAllAndSync({});
  // Default manifest: a change is neither recorded nor announced...
  a.Edit(kRel, "draft");
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());
  EXPECT_TRUE(a.engine().GetState().files.empty());
  // ...until the start-up rescan of the next start records it, silently.
  a.Restart(clock);
  a.engine().Start();
  a.engine().WaitForBackgroundTasks();
  EXPECT_EQ(a.Entry(kPath).versions, (VersionVector{{a.idText(), 1}}));
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());

  // Bookkeeping files and files outside the set are ignored.
  ASSERT_TRUE(a.engine().AddToManifest({"~/.quillbay/peers.json", "~/.bashrc"}));
  a.engine().OnLocalFileChange(a.Abs(".quillbay/peers.json"));
  a.Edit(".bashrc", "x");
  EXPECT_EQ(a.engine().GetState().files.size(), 1u);

  // SyncFiles: one readable, one missing.
  a.Write(".claude/agents/ok.md", "ok");
  auto r = a.engine().SyncFiles({"~/.claude/agents/ok.md", "~/.claude/agents/missing.md"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sync errors: hash file ~/.claude/agents/missing.md: open " + a.Abs(".claude/agents/missing.md") +
                           ": no such file or directory");
  net.Pump();
  EXPECT_EQ(net.Trace(), (std::vector<std::string>{"A>B:file-announce"}));
  auto out = a.engine().SyncFile("~/../../etc/passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "hash file ~/../../etc/passwd: path is outside user home");

  // The manifest: removal keeps the entry, adding back announces nothing.
  net.ClearLog();
  ASSERT_TRUE(a.engine().AddToManifest({kPath}));
  ASSERT_TRUE(a.engine().RemoveFromManifest({kPath}));
  EXPECT_TRUE(a.engine().GetState().files.contains(kPath));
  ASSERT_TRUE(a.engine().AddToManifest({kPath}));
  EXPECT_EQ(a.engine().GetManifest().synced_paths,
            (std::vector<std::string>{"~/.bashrc", kPath, "~/.quillbay/peers.json"}));
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());
}

TEST_F(EngineNet, StatusPeersAndStop) {
  Device& a = Add("A");
  Device& b = Add("B");
  Device& c = Add("C");
  ASSERT_TRUE(a.engine().AddPeer(b.id(), "laptop"));
  ASSERT_TRUE(a.engine().AddPeer(c.id(), ""));
  net.Disconnect(a.id(), c.id());
  Json st = a.engine().GetSyncStatus();
  EXPECT_EQ(DumpJson(st), fmt::format(R"({{"peerId":"{}","humanId":"{}","totalPeers":2,"connectedPeers":1,)"
                                      R"("trackedFiles":0,"running":true}})",
                                      a.idText(), HumanReadableID(a.id())));
  EXPECT_TRUE(a.engine().IsPairedPeer(b.id()));
  auto peers = LoadPeers(DataDir(a.home()));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].name, "laptop");
  // An entry whose ID does not decode counts only in the total.
  peers.push_back(PeerInfo{"not-a-peer-id", "", "", 1, 1, false});
  ASSERT_TRUE(SavePeers(DataDir(a.home()), peers));
  a.Restart(clock);
  st = a.engine().GetSyncStatus();
  EXPECT_EQ(st["totalPeers"], 3);
  EXPECT_EQ(st["connectedPeers"], 1);
  ASSERT_TRUE(a.engine().RemovePeer(b.idText()));
  EXPECT_FALSE(a.engine().IsPairedPeer(b.id()));
  EXPECT_EQ(LoadPeers(DataDir(a.home())).size(), 2u);
  // Stop writes everything.
  a.Write(kRel, "x");
  ASSERT_TRUE(a.engine().SyncFile(kPath));
  std::filesystem::remove(SyncStatePath(DataDir(a.home())));
  a.engine().Stop();
  EXPECT_TRUE(a.engine().Stopped());
  EXPECT_EQ(LoadSyncState(DataDir(a.home())).files.size(), 1u);
  EXPECT_EQ(LoadSyncState(DataDir(a.home())).local_id, a.idText());
}

// A received file never silently replaces a local change the engine has not
// compared yet.
TEST_F(EngineNet, UnrecordedLocalChangeBecomesAConflictInsteadOfBeingOverwritten) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "v1");
  b.Write(kRel, "B typed this");  // the watcher has not reported it yet
  a.Edit(kRel, "v2");
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "B typed this");
  auto cs = b.engine().GetConflicts();
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].local_content, "B typed this");
  EXPECT_EQ(cs[0].remote_content, "v2");
  EXPECT_EQ(cs[0].remote_peer, a.idText());
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes("B typed this"));
  EXPECT_EQ(b.Entry(kPath).versions, (VersionVector{{a.idText(), 1}, {b.idText(), 1}}));
  // B announced its change as its watcher would have; A keeps both sides too.
  EXPECT_EQ(a.Read(kRel), "v2");
  ASSERT_EQ(a.engine().GetConflicts().size(), 1u);
  EXPECT_EQ(a.engine().GetConflicts()[0].remote_content, "B typed this");
  // The late watcher event finds nothing new.
  net.ClearLog();
  b.engine().OnLocalFileChange(b.Abs(kRel));
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());
}

// Bytes that differ everywhere, so a copy shifted or cut anywhere shows.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Files large enough to be compared with the bytes recorded last instead of
// hashed again follow the same rules as small ones: they arrive whole, and a
// change of one byte on either side is still a change.
TEST_F(EngineNet, LargeFilesArriveWholeAndOneChangedByteIsStillAChange) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  const size_t n = 5 << 20;
  const std::string v1 = Pattern(n, 1);
  a.Edit(kRel, v1);
  net.Pump();
  ASSERT_EQ(b.Read(kRel).size(), n);
  EXPECT_TRUE(b.Read(kRel) == v1);
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes(v1));
  ASSERT_EQ(b.node().Events().size(), 1u);
  EXPECT_EQ(b.node().Events()[0].first, "file-synced");
  net.ClearLog();
  b.engine().OnLocalFileChange(b.Abs(kRel));  // the watcher's event for the write
  net.Pump();
  EXPECT_TRUE(net.Trace().empty());

  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  // One byte changed on A, same size: B takes it (what it holds is as recorded).
  const std::string v2 = flip(v1, n / 2);
  a.Edit(kRel, v2);
  net.Pump();
  EXPECT_TRUE(b.Read(kRel) == v2);
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes(v2));
  EXPECT_TRUE(b.engine().GetConflicts().empty());

  // One byte changed on B and not reported yet, then a new version from A:
  // B's bytes are kept and the two become a conflict.
  const std::string mine = flip(v2, n - 1);
  b.Write(kRel, mine);
  a.Edit(kRel, flip(v2, 0));
  net.Pump();
  EXPECT_TRUE(b.Read(kRel) == mine);
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes(mine));
  ASSERT_EQ(b.engine().GetConflicts().size(), 1u);
  EXPECT_TRUE(b.engine().GetConflicts()[0].local_content == mine);
}

TEST_F(EngineNet, LargeServedContentChangedSinceItsRecordTravelsWithItsOwnHash) {
  const std::string v1 = Pattern(256 << 10, 7);
  auto [pa, pb] = ConvergedPair(v1);
  Device& a = *pa;
  Device& b = *pb;
  std::string v2 = v1;
  v2[100] = static_cast<char>(v2[100] ^ 0x80);  // same size, not reported yet
  a.Write(kRel, v2);
  Send(b, a, EncodeMessage(kFileRequest, FileRequestPayload{kPath}));
  net.Pump();
  EXPECT_TRUE(b.Read(kRel) == v2);
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes(v2));
  EXPECT_EQ(b.Entry(kPath).versions, (VersionVector{{a.idText(), 2}}));
}

// A large "file-data" that is broken anywhere changes nothing on the
// receiver: the file, its entry and the events stay as they were.
TEST_F(EngineNet, BrokenLargeFileDataIsRefused) {
  const std::string v1 = Pattern(300 << 10, 3);
  auto [pa, pb] = ConvergedPair(v1);
  Device& a = *pa;
  Device& b = *pb;
  const FileVersion before = b.Entry(kPath);
  const std::string v2 = Pattern(300 << 10, 4);
  VersionVector newer = before.versions;
  ++newer[a.idText()];
  const std::string good = EncodeFileData(FileDataPayload{kPath, "", HashBytes(v2), newer, 1, 1}, v2);
  const size_t at = good.find("\"content\":\"") + 11;
  auto replaced = [&](size_t pos, std::string_view with) {
    std::string t = good;
    t.replace(pos, with.size(), with);
    return t;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut short in the content", good.substr(0, good.size() / 2)},
      {"cut short after the content", good.substr(0, good.size() - 3)},
      {"a bad character inside", replaced(at + 100000, "-")},
      {"padding inside", replaced(at + 4000, "=")},
      {"one character too few", good.substr(0, at + 1000) + good.substr(at + 1001)},
      {"content not a string", replaced(at - 1, "1234,\"x\":\"")},
  };
  for (const auto& c : cases) {
    Send(a, b, c.bytes);
    net.Pump();
    EXPECT_TRUE(b.Read(kRel) == v1) << c.name;
    EXPECT_EQ(b.Entry(kPath).versions, before.versions) << c.name;
    EXPECT_EQ(b.Entry(kPath).hash, before.hash) << c.name;
    EXPECT_TRUE(b.node().Events().empty()) << c.name;
  }
  // The same message whole is taken.
  Send(a, b, good);
  net.Pump();
  EXPECT_TRUE(b.Read(kRel) == v2);
  EXPECT_EQ(b.Entry(kPath).versions, newer);
}

TEST_F(EngineNet, ServedContentTravelsWithItsOwnHashAndVector) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "v1");
  a.Write(kRel, "v2 not yet reported");
  Send(b, a, EncodeMessage(kFileRequest, FileRequestPayload{kPath}));
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "v2 not yet reported");
  EXPECT_EQ(b.Entry(kPath).hash, HashBytes("v2 not yet reported"));
  EXPECT_EQ(b.Entry(kPath).versions, (VersionVector{{a.idText(), 2}}));
  EXPECT_TRUE(b.engine().GetConflicts().empty());
  EXPECT_EQ(net.Count("file-announce"), 1u);  // what A's watcher would have sent
  // A later edit on B is an ordinary change, not a conflict.
  b.Edit(kRel, "v3");
  net.Pump();
  EXPECT_EQ(a.Read(kRel), "v3");
  EXPECT_TRUE(a.engine().GetConflicts().empty());
}

TEST_F(EngineNet, UntrackedFileOnDiskIsReplacedOnlyWhenIdentical) {
  Device& a = Add("A");
  Device& b = Add("B");
  const std::string same = ".claude/agents/same.md";
  PairAllAndSync({kPath, "~/" + same});
  b.Write(kRel, "B's own");
  b.Write(same, "identical");
  a.Edit(kRel, "A's");
  a.Edit(same, "identical");
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "B's own");
  ASSERT_EQ(b.engine().GetConflicts().size(), 1u);
  EXPECT_EQ(b.engine().GetConflicts()[0].path, kPath);
  // Same content: written as usual, and the merged vector is the sender's.
  EXPECT_EQ(b.Entry("~/" + same).versions, (VersionVector{{a.idText(), 1}}));
}

TEST_F(EngineNet, StaleFileDataNeverReplacesANewerCopy) {
  Device& a = Add("A");
  Device& b = Add("B");
  PairAllAndSync({kPath});
  Converged(a, b, kRel, "v1");
  const FileVersion old = a.Entry(kPath);
  Converged(a, b, kRel, "v2");
  // A reordered copy of the first version arrives late.
  Send(a, b, EncodeMessage(kFileData, FileDataPayload{kPath, Base64Encode("v1"), old.hash, old.versions, 1, 2}));
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "v2");
  EXPECT_TRUE(b.node().Events().empty());
}

TEST_F(EngineNet, ReceivedFileKeepsItsModeAndFilesInTheTrashKeepTheirNames) {
  Device& a = Add("A");
  Device& b = Add("B");
  const std::string other = ".kiro/steering/a.md";
  PairAllAndSync({kPath, "~/" + other});
  Converged(a, b, kRel, "v1");
  Converged(a, b, other, "w1");
  ASSERT_EQ(::chmod(b.Abs(kRel).c_str(), 0600), 0);
  a.Edit(kRel, "v2");
  net.Pump();
  EXPECT_EQ(b.Read(kRel), "v2");
  EXPECT_EQ(Stat(b.Abs(kRel))->st_mode & 0777, 0600u);
  // Two files named alike deleted in the same second both stay in the trash.
  ASSERT_EQ(::unlink(a.Abs(kRel).c_str()), 0);
  ASSERT_EQ(::unlink(a.Abs(other).c_str()), 0);
  a.engine().OnLocalFileChange(a.Abs(kRel));
  a.engine().OnLocalFileChange(a.Abs(other));
  net.Pump();
  const std::string t = TrashDir(b.home()) + "/" + LocalStamp(clock.NowUnix());
  EXPECT_EQ(*ReadFile(t + "-a.md"), "v2");
  EXPECT_EQ(*ReadFile(t + "-2-a.md"), "w1");
}

class DirectNet : public EngineNet {
 protected:
  DirectNet() : EngineNet(/*direct=*/true) {}
};

// Broadcasts from local changes run while messages from the same peer arrive
// on other threads; nothing may block and both sides end up the same.
TEST_F(DirectNet, BroadcastDuringIncomingMessagesDoesNotBlock) {
  Device& a = Add("A");
  Device& b = Add("B");
  std::vector<std::string> apaths, bpaths;
  for (int i = 0; i < 3; ++i) {
    apaths.push_back(".claude/agents/a" + std::to_string(i) + ".md");
    bpaths.push_back(".cursor/rules/b" + std::to_string(i) + ".mdc");
  }
  std::vector<std::string> all;
  for (auto& p : apaths) all.push_back("~/" + p);
  for (auto& p : bpaths) all.push_back("~/" + p);
  PairAllAndSync(all);
  auto writer = [](Device& d, const std::vector<std::string>& paths) {
    for (int i = 0; i < 30; ++i) {
      const std::string& p = paths[static_cast<size_t>(i) % paths.size()];
      d.Edit(p, d.node().name() + std::to_string(i));
      if (i % 7 == 0) (void)d.engine().GetSyncStatus();
    }
  };
  std::thread ta(writer, std::ref(a), std::cref(apaths));
  std::thread tb(writer, std::ref(b), std::cref(bpaths));
  std::thread tc([&] {
    for (int i = 0; i < 10; ++i) {
      Send(a, b, EncodeMessage(kSyncRequest, SyncRequestPayload{}));
      Send(b, a, EncodeMessage(kSyncRequest, SyncRequestPayload{}));
    }
  });
  ta.join();
  tb.join();
  tc.join();
  net.WaitAllTasks();
  for (const auto& p : apaths) {
    EXPECT_EQ(b.Read(p), a.Read(p)) << p;
    EXPECT_EQ(CompareVersions(a.Entry("~/" + p).versions, b.Entry("~/" + p).versions), Comparison::kEqual) << p;
  }
  for (const auto& p : bpaths) EXPECT_EQ(a.Read(p), b.Read(p)) << p;
  EXPECT_TRUE(a.engine().GetConflicts().empty());
  EXPECT_TRUE(b.engine().GetConflicts().empty());
}

}  // namespace
}  // namespace qb::sync
