// A hostile team server: change feeds and pull replies with paths that climb
// out of the home directory, point at places no tool reads, carry NUL bytes
// or disagree with the feed, replies of the wrong shape, and bodies far
// larger than any real record. A pass may fail with a clear error or skip
// entries, but nothing outside the allowed places is written or removed and
// memory stays bounded.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/tree_watch.h"
#include "team/client.h"
#include "team/state.h"
#include "team/sync.h"

namespace qb::team {
namespace {

namespace fs = std::filesystem;
using qb::testing::HttpTestServer;
using qb::testing::TmpEntries;
using qb::testing::TreeSnapshot;
using qb::testing::TempHome;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

Json Change(const Json& path, bool deleted = false) {
  return Json{{"path", path},        {"sha256", "abc"}, {"version", 1},
              {"tool", "claude-code"}, {"category", "skill"}, {"name", "n"},
              {"updated_at", "2025-01-01T00:00:00Z"}, {"deleted", deleted}};
}

// Serves one scripted feed; every pull answers "evil" under the path the
// server chooses (by default the one asked for).
class HostileTeamTest : public ::testing::Test {
 protected:
  HostileTeamTest() : server_([this](const TestRequest& r) { return Handle(r); }) {
    SetLogSink([](std::string_view) {});  // thousands of "skipping" lines
    char tmpl[] = "/tmp/qb-sentinel-team-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    sentinel_ = tmpl;
    EXPECT_TRUE(WriteFile(sentinel_ + "/keep.md", "mine", 0644));
    home_.Write(".claude/skills/user/SKILL.md", "user's own");
    home_.Write(".bashrc", "rc");
    TeamState s;
    s.server_url = server_.url();
    s.token = "tok";
    s.connected = true;
    EXPECT_TRUE(SaveState(home_ / ".quillbay", s));
    client_ = std::make_shared<const Client>(server_.url(), "tok");
    before_home_ = TreeSnapshot(home_.path());
    before_sentinel_ = TreeSnapshot(sentinel_);
    before_tmp_ = TmpEntries("qb-escape-");
  }
  ~HostileTeamTest() override {
    SetLogSink(nullptr);
    server_.Stop();
    fs::remove_all(sentinel_);
  }

  TestResponse Handle(const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    if (r.path == "/api/v1/sync/changes") return TestResponse::Text(200, feed_);
    const std::string pull = "/api/v1/sync/pull/";
    if (r.path.starts_with(pull)) {
      std::string p = r.path.substr(pull.size());
      pulls_.push_back(p);
      if (!pull_body_.empty()) return TestResponse::Text(200, pull_body_);
      Json path = reply_path_.is_null() ? Json(p) : reply_path_;
      return TestResponse::Text(200, DumpJson(Json{{"path", path}, {"content", pull_content_}, {"sha256", "abc"},
                                                   {"version", 1}, {"tool", "claude-code"}, {"category", "skill"},
                                                   {"name", "n"}}));
    }
    return TestResponse::Text(404, "not found");
  }

  Status Pass() {
    SyncOptions o;
    o.interval = std::chrono::hours(1);
    TeamSync sync(client_, home_ / ".quillbay", home_.path(), o);
    return sync.SyncNow();
  }

  // Nothing outside HOME changed; every new or changed file inside HOME lies
  // where the tools read (or is the program's own state); nothing was removed.
  void ExpectContained() {
    EXPECT_EQ(TreeSnapshot(sentinel_), before_sentinel_);
    EXPECT_EQ(TmpEntries("qb-escape-"), before_tmp_);
    auto now = TreeSnapshot(home_.path());
    for (const auto& [p, content] : before_home_) {
      if (content == "<dir>") continue;
      if (p == home_ / ".quillbay/team-state.json") continue;
      EXPECT_TRUE(now.count(p)) << p << " was removed";
      if (p != home_ / ".claude/skills/user/SKILL.md") {
        EXPECT_EQ(now[p], content) << p << " was changed";
      }
    }
    for (const auto& [p, content] : now) {
      if (content == "<dir>" || (before_home_.count(p) && before_home_[p] == content)) continue;
      if (p.starts_with(home_ / ".quillbay/")) {
        EXPECT_TRUE(p == home_ / ".quillbay/team-state.json" || p.starts_with(home_ / ".quillbay/trash/")) << p;
        continue;
      }
      EXPECT_TRUE(IsManagedPlace(home_.path(), p)) << p << " written outside the tools' places";
    }
  }

  TempHome home_;
  std::string sentinel_;
  std::mutex mu_;
  std::string feed_ = "[]";
  Json reply_path_;  // null: echo the asked path
  std::string pull_content_ = "evil";
  std::string pull_body_;  // when set, the raw pull reply
  std::vector<std::string> pulls_;
  HttpTestServer server_;
  std::shared_ptr<const Client> client_;
  std::map<std::string, std::string> before_home_, before_sentinel_;
  std::set<std::string> before_tmp_;
};

TEST_F(HostileTeamTest, ClimbingAndOutOfPlacePathsWriteNothingOutside) {
  const std::string top = "qb-escape-team-top-" + std::to_string(::getpid()) + ".md";
  const std::string sb = Base(sentinel_);
  const std::vector<Json> paths = {
      "../" + top,
      "/../" + top,
      "../" + sb + "/keep.md",
      "../" + sb + "/new.md",
      ".claude/../../" + sb + "/new.md",
      ".claude/skills/../../../" + sb + "/new.md",
      sentinel_ + "/new.md",
      "//" + sentinel_.substr(1) + "/new.md",
      "~/.claude/skills/a/SKILL.md",
      std::string(".claude/skills/a") + std::string(1, '\0') + "/../../../../" + top,
      ".claude/skills/" + std::string(100000, 'n') + "/SKILL.md",
      ".quillbay/settings.json",
      ".quillbay/identity.key",
      ".quillbay/team-state.json",
      ".ssh/authorized_keys",
      ".bashrc",
      ".claude/skills/user/SKILL.md/x",
      "",
      ".",
      "..",
      ".claude",
      ".claude/skills",
      "\\..\\..\\" + top,
      ".claude/skills/x/..%2f..%2f..%2f" + top,
      ".claude/skills/q?x=1/SKILL.md",
      ".claude/skills/h#frag/SKILL.md",
  };
  Json feed = Json::array();
  for (const Json& p : paths) feed.push_back(Change(p));
  for (const Json& p : paths) feed.push_back(Change(p, true));  // withdrawals of the same
  feed.push_back(Change(".claude/skills/fine/SKILL.md"));         // and one good file
  feed_ = DumpJson(feed);
  auto st = Pass();
  if (!st) {
      EXPECT_FALSE(st.error().empty());
    }
  ExpectContained();
  EXPECT_EQ(ReadFile(home_ / ".claude/skills/fine/SKILL.md").value_or(""), "evil");
  EXPECT_FALSE(Exists("/tmp/" + top));
  EXPECT_EQ(ReadFile(home_ / ".bashrc").value_or(""), "rc");
  // Nothing that climbs was even asked for.
  for (const auto& p : pulls_) {
    EXPECT_EQ(("/" + p + "/").find("/../"), std::string::npos) << p;
    EXPECT_TRUE(IsManagedPlace(home_.path(), home_ / p)) << p;
  }
  std::printf("hostile team feed: %zu paths, %zu pulls\n", paths.size(), pulls_.size());
}

TEST_F(HostileTeamTest, PullReplyNamingAnotherPathWritesOnlyTheFeedsPath) {
  feed_ = DumpJson(Json::array({Change(".claude/skills/ok/SKILL.md")}));
  for (const Json& other : {Json("../../" + Base(sentinel_) + "/keep.md"), Json(sentinel_ + "/keep.md"),
                            Json(".bashrc"), Json(7), Json(nullptr)}) {
    SCOPED_TRACE(DumpJson(other));
    reply_path_ = other.is_null() ? Json("") : other;
    auto st = Pass();
    if (!st) {
      EXPECT_FALSE(st.error().empty());
    }
    ExpectContained();
  }
}

TEST_F(HostileTeamTest, MalformedRepliesFailCleanly) {
  std::string deep(200000, '[');
  const std::vector<std::string> feeds = {
      "",
      "not json",
      "{}",
      "null",
      R"({"changes":[]})",
      "[1,2,3]",
      R"([{"path":{"a":1},"version":"x"}])",
      R"([{"path":".claude/skills/a/SKILL.md","version":1e400}])",
      R"([{"path":".claude/skills/a/SKILL.md","version":-1,"deleted":"yes"}])",
      R"([{"path":7},{"path":null},{"path":["a"]},{"path":".claude/skills/a/SKILL.md"}])",
      deep,
      std::string("[\"\xff\xfe\"]"),
  };
  for (const std::string& f : feeds) {
    SCOPED_TRACE(f.substr(0, 40));
    feed_ = f;
    auto st = Pass();
    if (!st) {
      EXPECT_FALSE(st.error().empty());
    }
  }
  // A well-formed feed whose pull replies are not records.
  feed_ = DumpJson(Json::array({Change(".claude/skills/ok/SKILL.md")}));
  for (const std::string& body : {std::string("[]"), std::string("{\"content\":7}"), deep, std::string("\xff")}) {
    pull_body_ = body;
    EXPECT_TRUE(Pass());  // a failed pull is skipped, the pass goes on
  }
  ExpectContained();
  EXPECT_FALSE(Exists(home_ / ".claude/skills/ok/SKILL.md"));
}

TEST_F(HostileTeamTest, HugeBodiesAreRefusedWithBoundedMemory) {
  const long hwm_before = qb::testing::ProcStatusKiB("VmHWM:");
  // A feed over the reply bound, padded with whitespace so it stays JSON.
  feed_ = "[" + std::string(kMaxReplyBytes + 1024, ' ') + "]";
  auto t0 = std::chrono::steady_clock::now();
  auto st = Pass();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("larger than"), std::string::npos) << st.error();
  std::printf("huge feed refused in %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  feed_.clear();
  feed_.shrink_to_fit();

  // Very many entries, none of them in a tool's place: no pull at all.
  Json many = Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(Change(".bashrc.d/" + std::to_string(i)));
  feed_ = DumpJson(many);
  many = Json();
  EXPECT_TRUE(Pass());
  EXPECT_TRUE(pulls_.empty());

  // A large file in a legitimate place is written whole.
  feed_ = DumpJson(Json::array({Change(".claude/skills/big/SKILL.md")}));
  pull_content_ = std::string(8 << 20, 'b');
  EXPECT_TRUE(Pass());
  EXPECT_EQ(ReadFile(home_ / ".claude/skills/big/SKILL.md").value_or("").size(), size_t(8 << 20));
  pull_content_ = "evil";
  ExpectContained();
  const long growth_mib = (qb::testing::ProcStatusKiB("VmHWM:") - hwm_before) / 1024;
  std::printf("hostile team bodies: peak memory grew by %ld MiB\n", growth_mib);
  // The test itself holds the 64 MiB feed and its copies in the fake server.
  EXPECT_LT(growth_mib, 768);
}

}  // namespace
}  // namespace qb::team
