#include <gtest/gtest.h>

#include "sync/fake_network.h"
#include "sync/syncable.h"

namespace qb::sync {
namespace {

using testing::Device;
using testing::FakeNetwork;

// With a save interval, a burst of changes writes the state file once at
// once and once more when the interval is over; Stop writes what is left.
TEST(StateSave, BurstsAreWrittenOnceThenAtTheEndOfTheInterval) {
  FakeClock clock{1765800000};
  FakeNetwork net;
  EngineOptions o;
  o.state_save_interval = std::chrono::milliseconds(300);
  Device a(net, "A", clock, o);
  const std::vector<std::string> paths = {"~/.claude/agents/a.md", "~/.claude/agents/b.md", "~/.claude/agents/c.md"};
  ASSERT_TRUE(a.engine().AddToManifest(paths));
  a.Edit(".claude/agents/a.md", "1");  // written at once: nothing was written before
  a.Edit(".claude/agents/b.md", "2");
  a.Edit(".claude/agents/c.md", "3");
  const auto on_disk = [&] { return LoadSyncState(DataDir(a.home())).files.size(); };
  EXPECT_EQ(on_disk(), 1u);
  EXPECT_EQ(a.engine().GetState().files.size(), 3u);  // memory is always current
  a.engine().WaitForBackgroundTasks();  // the interval's write
  EXPECT_EQ(on_disk(), 3u);

  a.Edit(".claude/agents/a.md", "4");
  a.engine().Stop();
  EXPECT_EQ(LoadSyncState(DataDir(a.home())).files.at(paths[0]).hash, HashBytes("4"));
}

TEST(Manifest, ManyPathsStaySortedAndUnique) {
  SyncManifest m;
  std::vector<std::string> batch;
  for (int i = 2000; i > 0; --i) batch.push_back("~/.claude/agents/" + std::to_string(i) + ".md");
  m.AddPaths(batch);
  m.AddPaths(batch);
  m.AddPath("~/.claude/agents/0.md");
  ASSERT_EQ(m.synced_paths.size(), 2001u);
  EXPECT_TRUE(std::is_sorted(m.synced_paths.begin(), m.synced_paths.end()));
  EXPECT_TRUE(m.IsPathSynced("~/.claude/agents/1234.md"));
  m.RemovePath("~/.claude/agents/1234.md");
  EXPECT_FALSE(m.IsPathSynced("~/.claude/agents/1234.md"));
  EXPECT_TRUE(m.IsPathSynced("~/.claude/agents/0.md"));
}

}  // namespace
}  // namespace qb::sync
