// A first sync of a batch of files between two nodes on loopback: every file
// lands with its content, the state entries count the sender's change only
// (a receiver's file-change reports of the files it just wrote echo
// nothing), and the state on disk is whole after Stop, whatever the save
// interval.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"
#include "sync/engine.h"
#include "sync/node.h"
#include "sync/state.h"
#include "sync/syncable.h"

namespace qb::sync {
namespace {

using namespace std::chrono_literals;

struct Side {
  Side(const std::string& h, std::chrono::milliseconds save_interval, size_t chunk = 2000) : home(h) {
    NodeOptions o;
    o.data_dir = DataDir(home);
    o.listen_addrs = {"/ip4/127.0.0.1/tcp/0"};
    auto n = Node::NewNode(o);
    EXPECT_TRUE(n) << (n ? "" : n.error());
    if (!n) return;
    node = std::move(*n);
    engine = std::make_unique<Engine>(
        *node, EngineOptions{.home = home, .state_batch_chunk = chunk, .state_save_interval = save_interval});
    node->SetEngine(engine.get());
    node->RegisterProtocol();
    engine->Start();
    engine->WaitForBackgroundTasks();
  }
  ~Side() {
    if (engine) engine->Stop();
    if (node) (void)node->Stop();
    engine.reset();
    node.reset();
  }
  std::string home;
  std::unique_ptr<Node> node;
  std::unique_ptr<Engine> engine;
};

struct FirstSyncCase {
  const char* name;
  int files;
  std::chrono::milliseconds save_interval;
  size_t chunk = 2000;  // entries per "sync-state" of the sender's batch
};

class FirstSync : public ::testing::TestWithParam<FirstSyncCase> {};

TEST_P(FirstSync, EveryFileArrivesWithItsStateAndNothingEchoes) {
  const FirstSyncCase& c = GetParam();
  testing::TempHome root;
  Side a(root / "a", c.save_interval, c.chunk), b(root / "b", c.save_interval);
  ASSERT_TRUE(a.node && b.node);
  std::vector<std::string> paths, rels;
  auto content = [](int i) { return "file " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 100, 'x'); };
  for (int i = 0; i < c.files; ++i) {
    rels.push_back(".claude/skills/set-" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".md");
    std::filesystem::create_directories(Dir(Join(a.home, rels.back())));
    ASSERT_TRUE(WriteFile(Join(a.home, rels.back()), content(i), 0644));
    paths.push_back("~/" + rels.back());
  }
  ASSERT_TRUE(a.engine->AddToManifest(paths));
  ASSERT_TRUE(b.engine->AddToManifest(paths));
  ASSERT_TRUE(a.engine->AddPeer(b.node->PeerID(), "b"));
  ASSERT_TRUE(b.engine->AddPeer(a.node->PeerID(), "a"));
  ASSERT_TRUE(a.node->host().Connect(b.node->PeerID(), b.node->host().Addrs(), 10s));

  // The receiver's watcher, as eager as it can be: every file is reported
  // over and over, also right after it was written.
  auto arrived = [&] {
    int n = 0;
    for (int i = 0; i < c.files; ++i) n += ReadFile(Join(b.home, rels[i])).value_or("") == content(i);
    return n;
  };
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching)
      for (const auto& r : rels)
        if (Exists(Join(b.home, r))) b.engine->OnLocalFileChange(Join(b.home, r));
  });

  size_t delivered = 0;
  ASSERT_TRUE(a.engine->SyncFiles(paths, &delivered));
  EXPECT_EQ(delivered, 1u);
  // The batch is recorded whole before its one save, whatever the interval.
  EXPECT_EQ(LoadSyncState(DataDir(a.home)).files.size(), paths.size());

  const auto end = std::chrono::steady_clock::now() + 60s;
  while (arrived() < c.files && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  watching = false;
  watcher.join();
  ASSERT_EQ(arrived(), c.files);
  // Paired, each side served the other's streams at the wider limits:
  // nothing was refused along the way.
  EXPECT_EQ(a.node->host().Resources().refused, 0u);
  EXPECT_EQ(b.node->host().Resources().refused, 0u);

  const std::string a_id = a.node->PeerID().ToString();
  const SyncState mem = b.engine->GetState();
  ASSERT_EQ(mem.files.size(), paths.size());
  for (int i = 0; i < c.files; ++i) {
    const FileVersion& f = mem.files.at(paths[i]);
    EXPECT_EQ(f.hash, HashBytes(content(i))) << paths[i];
    EXPECT_EQ(f.versions, (VersionVector{{a_id, 1}})) << paths[i] << ": a written file was taken for a local change";
  }
  const size_t before_stop = LoadSyncState(DataDir(b.home)).files.size();
  if (c.save_interval.count() == 0) EXPECT_EQ(before_stop, paths.size());
  else EXPECT_LT(before_stop, paths.size());  // saved per interval, not per file

  b.engine->Stop();
  const SyncState disk = LoadSyncState(DataDir(b.home));
  ASSERT_EQ(disk.files.size(), paths.size());
  for (const auto& p : paths) {
    EXPECT_EQ(disk.files.at(p).hash, mem.files.at(p).hash) << p;
    EXPECT_EQ(disk.files.at(p).versions, mem.files.at(p).versions) << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, FirstSync,
                         ::testing::Values(FirstSyncCase{"FewFilesAnnouncedEach", 40, 0ms},
                                           FirstSyncCase{"EveryChangeSavedAtOnce", 150, 0ms},
                                           FirstSyncCase{"SavedOncePerInterval", 300, 1h},
                                           // Sent chunk by chunk while the rest is hashed, and still
                                           // saved once, whole, at the end of the batch.
                                           FirstSyncCase{"ChunkedAndSavedOncePerInterval", 300, 1h, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qb::sync
