// Received files are committed in groups: a lone file is written and
// recorded at once, synced by itself; files arriving while a commit runs
// join the next round, each recorded exactly once; a file whose commit fails
// is neither written nor recorded and its path is free again; a local change
// to a path waits until the received file is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/safe_write.h"
#include "sync/fake_network.h"
#include "sync/message.h"
#include "sync/state.h"

namespace qb::sync {
namespace {

using testing::Device;
using testing::FakeNetwork;

std::string Rel(int i) { return ".claude/agents/g" + std::to_string(i) + ".md"; }
std::string SyncPath(int i) { return "~/" + Rel(i); }
std::string Content(int i) { return "received " + std::to_string(i) + "\n"; }

// The first commit step blocks until released: whatever arrives meanwhile
// waits for the next round. Records every step asked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, released = false;
  std::vector<std::pair<CommitStep, size_t>> steps;
  std::set<std::pair<CommitStep, size_t>> fail;
  bool hold_first = false;

  bool Ask(CommitStep step, size_t i) {
    std::unique_lock l(mu);
    steps.emplace_back(step, i);
    if (hold_first && !blocked) {
      blocked = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    return fail.contains({step, i});
  }
  void WaitBlocked() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return blocked; });
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.commit_fault = [this](CommitStep s, size_t i) { return gate.Ask(s, i); };
    a = std::make_unique<Device>(net, "A", clock);
    b = std::make_unique<Device>(net, "B", clock, o);
    ASSERT_TRUE(b->engine().AddPeer(a->id(), "A"));
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) paths.push_back(SyncPath(i));
    ASSERT_TRUE(b->engine().AddToManifest(paths));
  }
  // A's "file-data" for file i, version {A: 1}.
  std::string Data(int i) {
    const std::string c = Content(i);
    FileDataPayload p{SyncPath(i), "", HashBytes(c), {{a->idText(), 1}}, 1765800000, static_cast<int64_t>(c.size())};
    return EncodeFileData(p, c);
  }
  std::map<std::string, int> SyncedEvents() {
    std::map<std::string, int> n;
    for (const auto& [name, d] : b->node().Events())
      if (name == "file-synced") ++n[d.at("path")];
    return n;
  }

  static constexpr int kFiles = 8;
  FakeClock clock{1765800000};
  FakeNetwork net;
  Gate gate;
  std::unique_ptr<Device> a, b;
};

TEST_F(GroupCommit, LoneFileIsCommittedAtOnceByItself) {
  b->engine().HandleIncoming(a->id(), Data(0));
  // A local change waits for the commit under way, then finds the file recorded.
  b->engine().OnLocalFileChange(b->Abs(Rel(0)));
  EXPECT_EQ(b->Entry(SyncPath(0)).versions, (VersionVector{{a->idText(), 1}}));
  b->engine().WaitForBackgroundTasks();
  EXPECT_EQ(b->Read(Rel(0)), Content(0));
  EXPECT_EQ(b->Entry(SyncPath(0)).hash, HashBytes(Content(0)));
  EXPECT_EQ(SyncedEvents(), (std::map<std::string, int>{{SyncPath(0), 1}}));
  // Synced by itself, not with the whole file system.
  EXPECT_EQ(gate.steps, (std::vector<std::pair<CommitStep, size_t>>{{CommitStep::kSync, 0}, {CommitStep::kRename, 0}}));
}

TEST_F(GroupCommit, FilesArrivingDuringACommitAreRecordedOnceEach) {
  gate.hold_first = true;
  // A rename that fails in the second round: that file stays unwritten and unrecorded.
  const size_t failing = 2;
  gate.fail = {{CommitStep::kRename, failing}};
  std::thread first([&] { b->engine().HandleIncoming(a->id(), Data(0)); });
  gate.WaitBlocked();
  // These stage and return at once, in this order: the commit running takes them.
  for (int i = 1; i < kFiles; ++i) b->engine().HandleIncoming(a->id(), Data(i));
  // A local change of a staged path waits until the received file is recorded.
  std::atomic<bool> edited{false};
  std::thread local([&] {
    b->engine().OnLocalFileChange(b->Abs(Rel(1)));
    edited = true;
  });
  EXPECT_FALSE(b->Has(Rel(1))) << "renamed into place before the commit";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.Release();
  first.join();
  local.join();
  b->engine().WaitForBackgroundTasks();

  // The second round synced its seven files at once (the batch-wide step).
  {
    std::lock_guard l(gate.mu);
    EXPECT_NE(std::find(gate.steps.begin(), gate.steps.end(), std::pair{CommitStep::kSync, size_t{kFiles - 1}}),
              gate.steps.end());
  }
  // The third of the second round (file 3) failed.
  std::map<std::string, int> want;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_FALSE(b->Has(Rel(i)));
      EXPECT_FALSE(b->engine().GetState().files.contains(SyncPath(i)));
      continue;
    }
    want[SyncPath(i)] = 1;
    EXPECT_EQ(b->Read(Rel(i)), Content(i));
    // Only A's change: the local event found the file already recorded.
    EXPECT_EQ(b->Entry(SyncPath(i)).versions, (VersionVector{{a->idText(), 1}}));
  }
  EXPECT_EQ(SyncedEvents(), want);
  EXPECT_TRUE(edited);
  for (const auto& dir : {b->Abs(".claude/agents")}) EXPECT_EQ(RemoveStaleTempFiles(dir, std::chrono::seconds(0)), 0);

  // Every path left the queue: the failed one is received again, and a
  // local change to it goes through.
  gate.fail.clear();
  b->engine().HandleIncoming(a->id(), Data(3));
  b->engine().WaitForBackgroundTasks();
  EXPECT_EQ(b->Read(Rel(3)), Content(3));
  b->Edit(Rel(3), "local");
  EXPECT_EQ(b->Entry(SyncPath(3)).versions, (VersionVector{{a->idText(), 1}, {b->idText(), 1}}));
}

// A batch whose file-system-wide sync fails falls back to one sync per
// file; a file whose own sync then fails is dropped alone.
TEST_F(GroupCommit, FailedBatchSyncFallsBackPerFile) {
  gate.hold_first = true;
  std::thread first([&] { b->engine().HandleIncoming(a->id(), Data(0)); });
  gate.WaitBlocked();
  {
    std::lock_guard l(gate.mu);
    gate.fail = {{CommitStep::kSync, 3}, {CommitStep::kSync, 1}};  // 3: the batch of three
  }
  for (int i = 1; i <= 3; ++i) b->engine().HandleIncoming(a->id(), Data(i));
  gate.Release();
  first.join();
  b->engine().WaitForBackgroundTasks();
  // The second of the batch (file 2) lost its own sync.
  for (int i = 0; i <= 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) EXPECT_FALSE(b->Has(Rel(i)));
    else EXPECT_EQ(b->Read(Rel(i)), Content(i));
  }
  EXPECT_EQ(SyncedEvents(), (std::map<std::string, int>{{SyncPath(0), 1}, {SyncPath(1), 1}, {SyncPath(3), 1}}));
  std::lock_guard l(gate.mu);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(std::find(gate.steps.begin(), gate.steps.end(), std::pair{CommitStep::kSync, i}), gate.steps.end());
}

}  // namespace
}  // namespace qb::sync
