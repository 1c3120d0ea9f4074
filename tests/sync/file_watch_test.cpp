// Saves of synced files, by this program or by someone else's writer, reach
// the peer once each and whole, wherever the file lies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "sync/fake_network.h"

namespace qb::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::FakeNetwork;

// Writes `content` the way a tool that streams its output does: one open,
// many small writes with pauses, one close.
void WriteInChunks(const std::string& path, const std::string& content) {
  ASSERT_TRUE(MakeDirs(Dir(path), 0755));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const size_t chunk = content.size() / 8 + 1;
  for (size_t off = 0; off < content.size(); off += chunk) {
    const size_t n = std::min(chunk, content.size() - off);
    ASSERT_EQ(::write(fd, content.data() + off, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(20ms);  // the writer's own pace, not a test of time
  }
  ASSERT_EQ(::close(fd), 0);
}

TEST(SyncedFileWatch, EachSaveArrivesOnceAndWhole) {
  FakeClock clock{1765800000};
  FakeNetwork net;
  EngineOptions watching;
  watching.watch_files = true;
  watching.watch.settle = 150ms;
  Device a(net, "A", clock, watching);
  Device b(net, "B", clock);
  const std::string skill = ".claude/skills/review/SKILL.md", agent = ".claude/agents/std.md",
                    marker = ".claude/agents/marker.md";
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    ASSERT_TRUE(x->engine().AddPeer(y->id(), y->node().name()));
    ASSERT_TRUE(x->engine().AddToManifest({"~/" + skill, "~/" + agent, "~/" + marker}));
  }
  a.Write(marker, "m0");
  a.engine().Start();  // the skill's folder does not exist yet: watched once it appears
  a.engine().WaitForBackgroundTasks();

  // Pumps until B holds `content` at `rel` (bounded; never a timing check).
  auto arrives = [&](const std::string& rel, const std::string& content) {
    for (int i = 0; i < 1000; ++i) {
      net.Pump();
      if (b.Read(rel) == content) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto synced = [&](const std::string& rel) {
    size_t n = 0;
    for (const auto& [name, details] : b.node().Events())
      n += name == "file-synced" && details.at("path") == "~/" + rel;
    return n;
  };

  struct Case {
    std::string rel;
    bool own_save;  // written by this program, which tells the engine itself
    size_t size;
  } cases[] = {
      {skill, false, 300000},  // the folder appears with this write
      {agent, true, 2000},
      {agent, false, 500000},
      {skill, true, 100},
      {skill, false, 64},
  };
  std::map<std::string, size_t> saves;
  std::set<std::string> whole{HashBytes("m0")};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + (c.own_save ? " own save" : " outside writer"));
    ++round;
    const std::string content = std::to_string(round) + std::string(c.size, static_cast<char>('a' + round));
    whole.insert(HashBytes(content));
    if (c.own_save) {
      ASSERT_TRUE(MakeDirs(Dir(a.Abs(c.rel)), 0755));
      ASSERT_TRUE(WriteFile(a.Abs(c.rel), content, 0644));
      a.engine().OnLocalFileChange(a.Abs(c.rel));
    } else {
      WriteInChunks(a.Abs(c.rel), content);
    }
    ASSERT_TRUE(arrives(c.rel, content));
    // A later save of another file is reported after anything still due
    // for this one, so its arrival shows that nothing more is coming.
    const std::string m = "m" + std::to_string(round);
    whole.insert(HashBytes(m));
    a.Write(marker, m);
    ASSERT_TRUE(arrives(marker, m));
    EXPECT_EQ(synced(c.rel), ++saves[c.rel]);
    EXPECT_EQ(b.Entry("~/" + c.rel).hash, HashBytes(content));
  }
  // Every announcement carried the hash of a whole file, never of part of one.
  for (const auto& s : net.Log()) {
    if (s.type != kFileAnnounce) continue;
    auto m = DecodeMessage(s.bytes);
    ASSERT_TRUE(m);
    FileAnnouncePayload p;
    ASSERT_TRUE(UnmarshalPayload(*m, &p));
    EXPECT_TRUE(whole.contains(p.hash)) << p.path;
  }
  a.engine().Stop();
}

}  // namespace
}  // namespace qb::sync
