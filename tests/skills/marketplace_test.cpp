#include "skills/marketplace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "core/fs.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::HttpTestServer;
using qb::testing::TempHome;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

// One loopback server plays both the GitHub API and the raw-content host.
class MarketplaceTest : public ::testing::Test {
 protected:
  MarketplaceTest()
      : server_([this](const TestRequest& r) { return Handle(r); }), clock_(1'000'000), market_(client_, clock_) {
    ::setenv("QUILLBAY_GITHUB_API", (server_.url() + "/").c_str(), 1);
    ::setenv("QUILLBAY_GITHUB_RAW", server_.url().c_str(), 1);
  }
  ~MarketplaceTest() override {
    ::unsetenv("QUILLBAY_GITHUB_API");
    ::unsetenv("QUILLBAY_GITHUB_RAW");
  }

  TestResponse Handle(const TestRequest& r) {
    if (r.path.starts_with("/repos/")) {
      ++tree_requests_;
      if (fail_next_tree_.exchange(false)) return TestResponse::Text(500, "boom");
      return TestResponse::Text(tree_status_, tree_body_);
    }
    if (r.path == "/big") return TestResponse::Text(200, std::string(kMaxSkillBytes + 1, 'x'));
    if (r.path.ends_with("/missing.md")) return TestResponse::Text(404, "Not Found");
    return TestResponse::Text(200, "content of " + r.path);
  }

  static std::string Tree(const std::string& nodes, bool truncated = false) {
    return R"({"sha":"abc","url":"u","tree":[)" + nodes + R"(],"truncated":)" + (truncated ? "true" : "false") + "}";
  }
  static std::string Node(const std::string& path, const std::string& type, int size = 10) {
    return R"({"path":")" + path + R"(","mode":"100644","type":")" + type + R"(","size":)" + std::to_string(size) +
           R"(,"sha":"s","url":"u"})";
  }
  static const MarketplaceSource& Source(const std::string& id) {
    for (const auto& s : MarketplaceSources()) {
      if (s.id == id) return s;
    }
    std::abort();
  }

  HttpTestServer server_;
  http::CurlClient client_;
  FakeClock clock_;
  Marketplace market_;
  std::atomic<int> tree_requests_{0};
  std::atomic<bool> fail_next_tree_{false};
  int tree_status_ = 200;
  std::string tree_body_ = Tree("");
};

TEST(MarketplaceSources, SixSourcesInOrderWithOwners) {
  const auto& s = MarketplaceSources();
  ASSERT_EQ(s.size(), 6u);
  const char* ids[] = {"awesome-cursorrules",        "awesome-cursor-rules-mdc", "ok-skills",
                       "claude-code-system-prompts", "awesome-windsurf-rules",   "awesome-copilot-instructions"};
  const char* tools[] = {"cursor", "cursor", "codex", "claude-code", "windsurf", "copilot"};
  const char* bases[] = {"rules", "rules-mdc", "", "", "rules", "instructions"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s[i].id, ids[i]);
    EXPECT_EQ(s[i].tool, tools[i]);
    EXPECT_EQ(s[i].base_path, bases[i]);
    EXPECT_EQ(s[i].branch, "main");
    EXPECT_TRUE(s[i].repo.ends_with(std::string("/") + ids[i])) << s[i].repo;
  }
  EXPECT_EQ(s[0].repo, "PatrickJS/awesome-cursorrules");
  EXPECT_EQ(s[5].repo, "Code-and-Sorts/awesome-copilot-instructions");
  EXPECT_EQ(DumpJson(ToJson(s[0])),
            R"({"id":"awesome-cursorrules","name":"Awesome Cursor Rules","repo":"PatrickJS/awesome-cursorrules",)"
            R"("branch":"main","basePath":"rules","tool":"cursor"})");
}

TEST_F(MarketplaceTest, ListsFilteredFilesWithNamesAndLinks) {
  tree_body_ = Tree(Node("rules", "tree") + "," + Node("rules/python.mdc", "blob", 42) + "," +
                    Node("rules/README.md", "blob") + "," + Node("rules/sub/ReadMe.MD", "blob") + "," +
                    Node("rules/.hidden.md", "blob") + "," + Node("rules/react/guide.md", "blob", 7) + "," +
                    Node("rules/mod", "commit") + "," + Node("other/x.md", "blob") + "," +
                    Node("rulesextra/y.md", "blob") + "," + Node("README.md", "blob"));
  auto got = market_.Browse("awesome-cursorrules");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  const MarketplaceSkill& a = (*got)[0];
  EXPECT_EQ(a.name, "python");
  EXPECT_EQ(a.path, "rules/python.mdc");
  EXPECT_EQ(a.download_url, server_.url() + "/PatrickJS/awesome-cursorrules/main/rules/python.mdc");
  EXPECT_EQ(a.size, 42);
  EXPECT_EQ(a.source, "awesome-cursorrules");
  EXPECT_EQ(a.tool, "cursor");
  EXPECT_EQ((*got)[1].name, "react");
  EXPECT_EQ((*got)[1].path, "rules/react/guide.md");
  EXPECT_EQ(DumpJson(ToJson((*got)[1])),
            R"({"name":"react","path":"rules/react/guide.md","downloadUrl":")" + server_.url() +
                R"(/PatrickJS/awesome-cursorrules/main/rules/react/guide.md","size":7,"source":"awesome-cursorrules","tool":"cursor"})");

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/repos/PatrickJS/awesome-cursorrules/git/trees/main");
  EXPECT_EQ(reqs[0].query, "recursive=1");
  EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Quillbay-Skill-Manager");
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));
}

TEST_F(MarketplaceTest, WholeRepositorySourceKeepsEveryFile) {
  // Only the base name counts for hidden files: a file in a dot-folder stays.
  tree_body_ = Tree(Node("a.md", "blob") + "," + Node("deep/b/c.txt", "blob") + "," +
                    Node(".github/x.md", "blob") + "," + Node("deep/.env", "blob"));
  auto got = market_.Browse("ok-skills");
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "a");
  EXPECT_EQ((*got)[1].name, "deep");
  EXPECT_EQ((*got)[1].tool, "codex");
  EXPECT_EQ((*got)[2].name, ".github");
}

TEST_F(MarketplaceTest, CacheServesTenMinutesThenRefetches) {
  tree_body_ = Tree(Node("rules/a.md", "blob"));
  ASSERT_TRUE(market_.Browse("awesome-cursorrules"));
  clock_.Advance(600);
  auto again = market_.Browse("awesome-cursorrules");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u);
  EXPECT_EQ(tree_requests_.load(), 1);
  // Another source has its own entry.
  ASSERT_TRUE(market_.Browse("awesome-windsurf-rules"));
  EXPECT_EQ(tree_requests_.load(), 2);
  clock_.Advance(1);
  ASSERT_TRUE(market_.Browse("awesome-cursorrules"));
  EXPECT_EQ(tree_requests_.load(), 3);
}

TEST_F(MarketplaceTest, FailuresAreNotCachedAndStaleEntryIsNotReturned) {
  tree_body_ = Tree(Node("rules/a.md", "blob"));
  ASSERT_TRUE(market_.Browse("awesome-cursorrules"));
  clock_.Advance(601);
  fail_next_tree_ = true;
  auto failed = market_.Browse("awesome-cursorrules");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "GitHub API returned 500: boom");
  auto ok = market_.Browse("awesome-cursorrules");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(tree_requests_.load(), 3);
}

TEST_F(MarketplaceTest, ErrorTexts) {
  tree_status_ = 404;
  tree_body_ = R"({"message":"Not Found"})";
  auto r = market_.Browse("awesome-cursorrules");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(GitHub API returned 404: {"message":"Not Found"})");

  tree_status_ = 200;
  tree_body_ = "not json";
  r = market_.Browse("awesome-cursor-rules-mdc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("decode tree: ")) << r.error();

  int before = tree_requests_.load();
  r = market_.Browse("no-such-source");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown source: no-such-source");

  MarketplaceSource bad{"bad", "Bad", "norepo", "main", "", "cursor"};
  r = market_.FetchMarketplaceSkills(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid repo format: norepo (expected owner/repo)");
  EXPECT_EQ(tree_requests_.load(), before);
}

TEST_F(MarketplaceTest, TruncatedTreeIsUsedAsIsAndEmptyListIsAnArray) {
  tree_body_ = Tree(Node("instructions/a.md", "blob"), /*truncated=*/true);
  auto r = market_.Browse("awesome-copilot-instructions");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(tree_requests_.load(), 1);

  tree_body_ = Tree(Node("elsewhere/a.md", "blob"));
  r = market_.Browse("awesome-windsurf-rules");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(DumpJson(ToJson(*r)), "[]");
}

TEST_F(MarketplaceTest, SandboxWithoutOverrideMakesNoRequest) {
  ::unsetenv("QUILLBAY_GITHUB_API");
  ::unsetenv("QUILLBAY_GITHUB_RAW");
  ::setenv("QUILLBAY_SANDBOX", "1", 1);
  auto r = market_.Browse("awesome-cursorrules");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "fetch tree: network disabled in sandbox mode (set QUILLBAY_GITHUB_API)");
  auto c = market_.FetchSkillContent("https://raw.githubusercontent.com/a/b/main/x.md");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "fetch content: network disabled in sandbox mode (set QUILLBAY_GITHUB_RAW)");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MarketplaceTest, FetchSkillContent) {
  auto ok = market_.FetchSkillContent(server_.url() + "/o/r/main/rules/a b.md");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "content of /o/r/main/rules/a%20b.md");
  auto req = server_.requests().back();
  EXPECT_EQ(req.Header("user-agent"), "Quillbay-Skill-Manager");
  EXPECT_FALSE(req.HasHeader("accept"));

  auto missing = market_.FetchSkillContent(server_.url() + "/o/r/main/missing.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "download returned 404");

  auto big = market_.FetchSkillContent(server_.url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "read body: response body larger than 10485760 bytes");
}

TEST_F(MarketplaceTest, ARedirectAwayFromTheRawHostIsRefused) {
  HttpTestServer elsewhere([](const TestRequest&) { return TestResponse::Text(200, "not from the raw host"); });
  HttpTestServer raw([&](const TestRequest& r) {
    TestResponse resp = TestResponse::Text(302, "");
    resp.headers.push_back({"Location", r.path == "/o/r/main/near.md" ? "/o/r/main/far.md" : elsewhere.url() + "/x.md"});
    if (r.path == "/o/r/main/far.md") resp = TestResponse::Text(200, "followed on the raw host");
    return resp;
  });
  ::setenv("QUILLBAY_GITHUB_RAW", raw.url().c_str(), 1);
  auto near = market_.FetchSkillContent(raw.url() + "/o/r/main/near.md");
  ASSERT_TRUE(near) << near.error();
  EXPECT_EQ(*near, "followed on the raw host");
  auto away = market_.FetchSkillContent(raw.url() + "/o/r/main/away.md");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error(), "fetch content: Get \"" + raw.url() + "/o/r/main/away.md\": redirect to \"" +
                              elsewhere.url() + "/x.md\" refused: address is not on the raw-content host " +
                              raw.url());
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(MarketplaceTest, DownloadsOnlyFromRawHost) {
  size_t before = server_.request_count();
  const std::string raw = server_.url();
  for (const std::string& url : {std::string("http://127.0.0.2:1/x.md"), raw + ".evil.test/x.md",
                                 raw + "@169.254.169.254/x", std::string("file:///etc/passwd"), raw}) {
    auto r = market_.FetchSkillContent(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("create request: ")) << r.error();
  }
  EXPECT_EQ(server_.request_count(), before);
}

TEST(MarketplaceNames, DeriveSkillName) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"skills/review/SKILL.md", "skills/", "review"}, {"skills/review/notes.md", "skills/", "review"},
      {"rules/python.mdc", "rules/", "python"},        {"a.b.md", "", "a.b"},
      {"top/x.md", "", "top"},                         {"noext", "", "noext"},
      {"other/x.md", "rules/", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveSkillName(c.path, c.prefix), c.want) << c.path;
}

TEST(MarketplaceNames, SanitizeFilename) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"My Rule.md", "My-Rule.md"}, {"a/b/c.md", "c.md"}, {"", "skill.md"},     {".", "skill.md"},
      {"..", "skill.md"},           {"../../x.md", "x.md"}, {"/", "skill.md"}, {"dir/", "dir"},
      {"a\\b.md", "a\\b.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
}

TEST(MarketplaceNames, ResolveInstallDir) {
  struct Case {
    const char* tool;
    const char* rel;
  } cases[] = {
      {"claude-code", ".claude/commands"}, {"gemini-cli", ".gemini/agents"}, {"cursor", ".cursor/rules"},
      {"windsurf", ".windsurf/rules"},     {"copilot", ".github/agents"},    {"aider", ".aider"},
      {"amp", ".amp/skills"},              {"codex", ".codex/agents"},       {"kiro", ".kiro/steering"},
      {"other", ".quillbay/skills"},       {"", ".quillbay/skills"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveInstallDir("/h", c.tool), std::string("/h/") + c.rel) << c.tool;
}

TEST(MarketplaceInstall, WritesIntoToolDirectoryOnly) {
  TempHome home;
  auto r = InstallSkill("# rule\n", "cursor", "My Rule.md");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, home / ".cursor/rules/My-Rule.md");
  EXPECT_EQ(ReadFile(*r).value_or(""), "# rule\n");

  auto up = InstallSkill("x", "cursor", "../../../escape.md");
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up, home / ".cursor/rules/escape.md");

  auto other = InstallSkill("y", "nonsense", "n.md");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, home / ".quillbay/skills/n.md");
}

TEST(MarketplaceInstall, NeverOverwritesOrFollowsLinks) {
  TempHome home;
  std::string existing = home.Write(".claude/commands/x.md", "mine");
  auto r = InstallSkill("theirs", "claude-code", "x.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file already exists: " + existing);
  EXPECT_EQ(ReadFile(existing).value_or(""), "mine");

  // A dangling link at the destination must not be written through.
  std::string target = home / "outside.txt";
  ASSERT_EQ(::symlink(target.c_str(), (home / ".claude/commands/link.md").c_str()), 0);
  r = InstallSkill("theirs", "claude-code", "link.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file already exists: " + (home / ".claude/commands/link.md"));
  EXPECT_FALSE(Exists(target));
}

TEST(MarketplaceInstall, DirectoryCreationFailure) {
  TempHome home;
  home.Write(".aider", "a file where the directory should be");
  auto r = InstallSkill("x", "aider", "a.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create directory " + (home / ".aider") + ": mkdir " + (home / ".aider") + ": not a directory");
}

TEST_F(MarketplaceTest, InstallDownloadsThenWrites) {
  TempHome home;
  auto r = market_.Install(server_.url() + "/o/r/main/rules/k.md", "kiro", "k.md");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, home / ".kiro/steering/k.md");
  EXPECT_EQ(ReadFile(*r).value_or(""), "content of /o/r/main/rules/k.md");

  auto bad = market_.Install(server_.url() + "/o/r/main/missing.md", "kiro", "m.md");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "fetch skill: download returned 404");
  EXPECT_FALSE(Exists(home / ".kiro/steering/m.md"));
}

}  // namespace
}  // namespace qb::skills
