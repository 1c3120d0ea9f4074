// A hostile GitHub: repository trees that are huge, malformed or full of
// climbing paths, and raw files that are huge, fed to listing and to the
// install path. Listing may fail with a clear error; installs land only in a
// tool's directory under HOME, never over an existing file; memory stays
// bounded.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "skills/marketplace.h"
#include "support/http_server.h"
#include "support/temp_home.h"
#include "support/tree_watch.h"

namespace qb::skills {
namespace {

namespace fs = std::filesystem;
using qb::testing::HttpTestServer;
using qb::testing::TreeSnapshot;
using qb::testing::TempHome;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

class HostileGithubTest : public ::testing::Test {
 protected:
  HostileGithubTest()
      : server_([this](const TestRequest& r) { return Handle(r); }), clock_(1'000'000), market_(client_, clock_) {
    ::setenv("QUILLBAY_GITHUB_API", server_.url().c_str(), 1);
    ::setenv("QUILLBAY_GITHUB_RAW", server_.url().c_str(), 1);
    char tmpl[] = "/tmp/qb-sentinel-gh-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    sentinel_ = tmpl;
    EXPECT_TRUE(WriteFile(sentinel_ + "/keep.md", "mine", 0644));
    home_.Write(".claude/skills/user/SKILL.md", "user's own");
    before_sentinel_ = TreeSnapshot(sentinel_);
    before_escape_ = qb::testing::TmpEntries("qb-escape-");
  }
  ~HostileGithubTest() override {
    server_.Stop();
    ::unsetenv("QUILLBAY_GITHUB_API");
    ::unsetenv("QUILLBAY_GITHUB_RAW");
    fs::remove_all(sentinel_);
  }

  TestResponse Handle(const TestRequest& r) {
    if (r.path.starts_with("/repos/")) return TestResponse::Text(200, *tree_);
    if (r.path.ends_with("/huge.md")) return TestResponse::Text(200, std::string(kMaxSkillBytes + 1, 'x'));
    if (r.path.ends_with("/max.md")) return TestResponse::Text(200, std::string(kMaxSkillBytes, 'x'));
    return TestResponse::Text(200, "---\nname: evil\n---\n");
  }

  static std::string Node(const std::string& path, const std::string& type = "blob", const std::string& size = "10") {
    return DumpJson(Json{{"path", path}, {"mode", "100644"}, {"type", type}, {"sha", "s"}, {"url", "u"}}).insert(1,
        "\"size\":" + size + ",");
  }
  static std::string Tree(const std::string& nodes) { return R"({"sha":"a","tree":[)" + nodes + R"(],"truncated":false})"; }

  // Every file under HOME that was not there before lies in a tool's
  // install directory; nothing outside HOME changed.
  void ExpectContained(const std::map<std::string, std::string>& before_home) {
    EXPECT_EQ(TreeSnapshot(sentinel_), before_sentinel_);
    EXPECT_EQ(qb::testing::TmpEntries("qb-escape-"), before_escape_);
    std::set<std::string> dirs;
    for (const char* tool : {"claude-code", "cursor", "windsurf", "copilot", "gemini-cli", "kiro", "aider", "amp",
                             "codex"}) {
      dirs.insert(ResolveInstallDir(home_.path(), tool));
    }
    dirs.insert(ResolveInstallDir(home_.path(), "no-such-tool"));  // where unknown tools install
    for (const auto& [p, content] : TreeSnapshot(home_.path())) {
      if (content == "<dir>") continue;
      auto it = before_home.find(p);
      if (it != before_home.end()) {
        EXPECT_EQ(it->second, content) << p << " was overwritten";
        continue;
      }
      EXPECT_TRUE(dirs.count(Dir(p))) << p << " is not directly in a tool's install directory";
    }
  }

  TempHome home_;
  HttpTestServer server_;
  http::CurlClient client_;
  FakeClock clock_;
  Marketplace market_;
  std::string sentinel_;
  std::map<std::string, std::string> before_sentinel_;
  std::set<std::string> before_escape_;
  std::shared_ptr<std::string> tree_ = std::make_shared<std::string>(Tree(""));
};

TEST_F(HostileGithubTest, ClimbingTreePathsInstallOnlyIntoTheToolDirectory) {
  const std::string sb = Base(sentinel_);
  const std::vector<std::string> paths = {
      "rules/../../../" + sb + "/new.md",
      "../../" + sb + "/keep.md",
      "/" + sentinel_.substr(1) + "/abs.md",
      "rules/..",
      "rules/./.",
      "rules/" + std::string(1, '\0') + ".md",
      "rules/%2e%2e%2f%2e%2e%2fx.md",
      "rules/a\\..\\..\\b.md",
      "rules/" + std::string(5000, 'n') + ".md",
      "rules/SKILL.md",
      "rules/user/SKILL.md",
  };
  std::string nodes;
  for (const auto& p : paths) nodes += (nodes.empty() ? "" : ",") + Node(p);
  *tree_ = Tree(nodes);
  const auto before_home = TreeSnapshot(home_.path());
  size_t listed = 0, installed = 0, refused = 0;
  for (const auto& source : MarketplaceSources()) {
    auto list = market_.FetchMarketplaceSkills(source);
    if (!list) continue;
    for (const auto& skill : *list) {
      ++listed;
      // The page installs under the listed name or the path's base name.
      for (const std::string& filename : {skill.name, Base(skill.path), skill.path}) {
        auto r = market_.Install(skill.download_url, source.tool, filename);
        if (r) ++installed;
        else ++refused;
        if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
      }
    }
  }
  // Filenames and tools straight from a hostile page.
  const std::string url = server_.url() + "/o/r/main/x.md";
  for (const std::string& tool : {std::string("claude-code"), std::string("../../" + sb), std::string(""),
                                  std::string("claude-code/../../.."), std::string("no-such-tool")}) {
    for (const std::string& filename :
         {std::string("../../" + sb + "/f.md"), sentinel_ + "/g.md", std::string(".."), std::string("."),
          std::string(""), std::string("a/../../../h.md"), std::string("x") + std::string(1, '\0') + "/../y.md",
          std::string(".bashrc"), std::string("SKILL.md")}) {
      auto r = market_.Install(url, tool, filename);
      if (r) ++installed;
      else ++refused;
    }
  }
  ExpectContained(before_home);
  EXPECT_EQ(ReadFile(home_ / ".claude/skills/user/SKILL.md").value_or(""), "user's own");
  std::printf("hostile GitHub tree: %zu listed, %zu installed, %zu refused\n", listed, installed, refused);
}

TEST_F(HostileGithubTest, MalformedTreesFailCleanly) {
  const std::vector<std::string> trees = {
      "",
      "not json",
      "[]",
      R"({"tree":{}})",
      R"({"tree":[1,"x",null]})",
      Tree(Node("rules/a.md", "blob", "-5")),
      Tree(Node("rules/a.md", "blob", "1e300")),
      Tree(Node("rules/a.md", "blob", "\"big\"")),
      Tree(R"({"path":7,"type":"blob"})"),
      Tree(R"({"path":"rules/a.md","type":["blob"]})"),
      std::string(300000, '['),
      std::string("{\"tree\":[{\"path\":\"\xff.md\",\"type\":\"blob\"}]}"),
  };
  for (const auto& t : trees) {
    SCOPED_TRACE(t.substr(0, 40));
    *tree_ = t;
    for (const auto& source : MarketplaceSources()) {
      clock_.Advance(kTreeCacheSeconds + 1);  // no cached listing
      auto r = market_.FetchMarketplaceSkills(source);
      if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
    }
  }
}

TEST_F(HostileGithubTest, HugeTreesAndFilesAreBounded) {
  const long before = qb::testing::ProcStatusKiB("VmHWM:");
  // Very many entries (a tenth of the tree bound).
  std::string nodes;
  size_t count = 0;
  const std::string filler(120, 'p');
  while (nodes.size() < kMaxTreeBytes / 10) {
    nodes += (nodes.empty() ? "" : ",") + Node("rules/" + filler + std::to_string(count++) + ".mdc");
  }
  *tree_ = Tree(nodes);
  nodes.clear();
  nodes.shrink_to_fit();
  MarketplaceSource src;
  for (const auto& s : MarketplaceSources()) {
    if (s.tool == "cursor" && src.id.empty()) src = s;
  }
  auto big = market_.FetchMarketplaceSkills(src);
  ASSERT_TRUE(big) << big.error();
  const size_t listed = big->size();
  big->clear();
  big->shrink_to_fit();

  // Over the bound: a clear error.
  *tree_ = Tree("") + std::string(kMaxTreeBytes, ' ');
  clock_.Advance(kTreeCacheSeconds + 1);
  auto over = market_.FetchMarketplaceSkills(src);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("larger than"), std::string::npos) << over.error();
  *tree_ = Tree("");

  // Files: at the bound installed whole, above it refused.
  const auto before_home = TreeSnapshot(home_.path());
  auto ok = market_.Install(server_.url() + "/o/r/main/max.md", "claude-code", "max.md");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ReadFile(*ok).value_or("").size(), kMaxSkillBytes);
  auto huge = market_.Install(server_.url() + "/o/r/main/huge.md", "claude-code", "huge.md");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("fetch skill: ")) << huge.error();
  EXPECT_FALSE(Exists(Join(ResolveInstallDir(home_.path(), "claude-code"), "huge.md")));
  ExpectContained(before_home);
  const long growth_mib = (qb::testing::ProcStatusKiB("VmHWM:") - before) / 1024;
  std::printf("hostile GitHub sizes: %zu tree entries listed (%zu kept), peak memory grew by %ld MiB\n", count, listed,
              growth_mib);
  // The fake server keeps its own copies of the 50 MiB tree.
  EXPECT_LT(growth_mib, 1024);
}

}  // namespace
}  // namespace qb::skills
