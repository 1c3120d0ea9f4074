#include "skills/watcher.h"

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;
using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;

  WatchCallback Callback() {
    return [this](const std::string& path, const std::string& op) {
      std::lock_guard g(mu);
      events.emplace_back(path, op);
      cv.notify_all();
    };
  }
  // Waits (bounded) until an event for `path` whose op contains `op` arrives.
  bool WaitFor(const std::string& path, const std::string& op) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] {
      for (auto& [p, o] : events)
        if (p == path && o.find(op) != std::string::npos) return true;
      return false;
    });
  }
  size_t Count() {
    std::lock_guard g(mu);
    return events.size();
  }
};

TEST(Watcher, OpTextOrder) {
  EXPECT_EQ(WatchOpText(IN_MODIFY), "WRITE");
  EXPECT_EQ(WatchOpText(IN_MOVED_TO), "CREATE");
  EXPECT_EQ(WatchOpText(IN_DELETE_SELF), "REMOVE");
  EXPECT_EQ(WatchOpText(IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_MOVED_FROM | IN_DELETE),
            "CREATE|REMOVE|WRITE|RENAME|CHMOD");
  EXPECT_EQ(WatchOpText(IN_IGNORED), "");
}

TEST(Watcher, ReportsCreateAndWriteWithFullPathButNotTwoLevelsDown) {
  TempHome home;
  std::string dir = home / "watched";
  ASSERT_TRUE(MakeDirs(dir + "/sub/deeper", 0755));
  Recorder rec;
  auto w = NewWatcher(rec.Callback());
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE((*w)->Add(dir));
  ASSERT_TRUE((*w)->Add(dir));  // twice is harmless
  // A folder that does not exist yet is watched once it appears; its parent,
  // watched meanwhile, reports nothing of its own.
  const std::string later = home / "missing/later";
  EXPECT_TRUE((*w)->Add(later));
  ASSERT_TRUE(WriteFile(home / "not-a-dir.md", "f", 0644));
  EXPECT_FALSE((*w)->Add(home / "not-a-dir.md/x"));  // other errors still fail
  (*w)->Start();
  ASSERT_TRUE(WriteFile(home / "unwatched.md", "no", 0644));
  ASSERT_TRUE(MakeDirs(later, 0755));
  EXPECT_TRUE(rec.WaitFor(later, "CREATE"));
  ASSERT_TRUE(WriteFile(later + "/b.md", "b", 0644));
  EXPECT_TRUE(rec.WaitFor(later + "/b.md", "CREATE"));

  // Deep first: if it produced anything it would arrive before the marker.
  ASSERT_TRUE(WriteFile(dir + "/sub/deeper/x.md", "deep", 0644));
  std::string file = dir + "/a.md";
  ASSERT_TRUE(WriteFile(file, "one", 0644));
  EXPECT_TRUE(rec.WaitFor(file, "CREATE"));
  EXPECT_TRUE(rec.WaitFor(file, "WRITE"));
  {
    std::lock_guard g(rec.mu);
    for (auto& [p, o] : rec.events) {
      EXPECT_EQ(p.find("deeper"), std::string::npos) << p << " " << o;
      EXPECT_EQ(p.find("unwatched"), std::string::npos) << p << " " << o;
    }
  }
  (*w)->Stop();
}

TEST(Watcher, NoCallbackAfterStopAndStopIsIdempotent) {
  TempHome home;
  std::string dir = home / "w";
  ASSERT_TRUE(MakeDirs(dir, 0755));
  Recorder rec;
  auto w = NewWatcher(rec.Callback());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add(dir));
  (*w)->Start();
  ASSERT_TRUE(WriteFile(dir + "/first", "x", 0644));
  ASSERT_TRUE(rec.WaitFor(dir + "/first", "CREATE"));
  (*w)->Stop();
  size_t n = rec.Count();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(dir + "/after" + std::to_string(i), "x", 0644));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.Count(), n);
  (*w)->Stop();
  w->reset();  // the destructor stops again
}

TEST(Watcher, StopBeforeStartAndFromTheCallback) {
  TempHome home;
  {
    auto w = NewWatcher([](const std::string&, const std::string&) {});
    ASSERT_TRUE(w);
    (*w)->Stop();
    (*w)->Start();  // after Stop: nothing starts
  }
  std::string dir = home / "w";
  ASSERT_TRUE(MakeDirs(dir, 0755));
  Watcher* self = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto w = NewWatcher([&](const std::string&, const std::string&) {
    std::lock_guard g(mu);
    ++calls;
    self->Stop();
    cv.notify_all();
  });
  ASSERT_TRUE(w);
  self = w->get();
  ASSERT_TRUE(self->Add(dir));
  self->Start();
  ASSERT_TRUE(WriteFile(dir + "/a", "x", 0644));
  ASSERT_TRUE(WriteFile(dir + "/b", "x", 0644));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);  // the loop ends once Stop was called within the callback
  l.unlock();
  w->reset();
}

}  // namespace
}  // namespace qb::skills
