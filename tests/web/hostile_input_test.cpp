// Hostile input through the loopback bridge: every bound method of the real
// App is called over HTTP with wrong types, missing and extra arguments,
// huge strings, NUL bytes, climbing and absolute paths, and bodies that are
// not UTF-8. Each call must answer a JSON result or a non-empty error, the
// server must keep serving, and nothing outside HOME may appear or change.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/method_table.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json.h"
#include "core/paths.h"
#include "support/temp_home.h"
#include "web/bridge_server.h"

namespace qb::web {
namespace {

namespace fs = std::filesystem;

// Every file under `root` with its content (directories as "<dir>").
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string p = it->path().string();
    if (it->is_directory()) out[p] = "<dir>";
    else out[p] = ReadFile(p).value_or("<unreadable>");
  }
  return out;
}

std::set<std::string> EscapeEntries() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/tmp")) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("qb-escape-", 0) == 0) out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

void SetEnv(std::map<std::string, std::string>& saved, const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  saved[name] = old ? std::string(old) : std::string("\x01unset");
  ::setenv(name, value.c_str(), 1);
}

class HostileBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever a hostile argument makes the App fetch goes to a closed
    // loopback port, never to a resolver or an outside host.
    SetEnv(saved_env_, "QUILLBAY_SANDBOX", "1");
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      SetEnv(saved_env_, v, "http://127.0.0.1:9");
    SetEnv(saved_env_, "no_proxy", "127.0.0.1,localhost,::1");
    SetEnv(saved_env_, "NO_PROXY", "127.0.0.1,localhost,::1");
    // "RevealInFinder" must not start a real file manager.
    empty_bin_ = home_ / ".empty-bin";
    ASSERT_TRUE(MakeDirs(empty_bin_, 0755));
    SetEnv(saved_env_, "PATH", empty_bin_);

    char tmpl[] = "/tmp/qb-sentinel-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    sentinel_ = tmpl;
    ASSERT_TRUE(WriteFile(sentinel_ + "/existing.md", "---\nname: keep\n---\nsentinel\n", 0644));
    ::chmod(sentinel_.c_str(), 0755);
    home_.Write(".claude/skills/demo/SKILL.md", "---\nname: demo\ndescription: d\n---\nbody\n");
    home_.Write(".cursor/rules/r.mdc", "---\ndescription: r\n---\nrule\n");

    // Relative paths resolve against the working directory: keep it in HOME.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(home_.path().c_str()), 0);
    before_sentinel_ = Snapshot(sentinel_);
    before_escape_ = EscapeEntries();

    app_ = std::make_unique<app::App>();
    app::BindAll(*app_, table_);
    server_ = std::make_unique<BridgeServer>(table_);
    ASSERT_TRUE(server_->Listen(0));
    app_->Startup(server_.get());
  }

  void TearDown() override {
    server_->Stop();
    app_->Shutdown();
    app_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(sentinel_, ec);
    if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_cwd_;
    for (auto& [k, v] : saved_env_) {
      if (v == "\x01unset") ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
  }

  http::Response Post(const std::string& path, const std::string& body, http::Headers headers) {
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(60);
    auto r = client_.Do(req);
    EXPECT_TRUE(r) << path << ": " << r.error();
    return r ? *r : http::Response{};
  }

  http::Response CallRaw(const std::string& body) {
    return Post("/api/call", body, {{"X-Quillbay-Token", server_->token()}});
  }

  // One call; checks the reply's shape and returns it.
  Json Call(const std::string& method, const Json& args) {
    Json body{{"method", method}, {"args", args}};
    auto r = CallRaw(DumpJson(body));
    EXPECT_EQ(r.status, 200) << method;
    Json j = ParseJson(r.body);
    EXPECT_TRUE(j.is_object() && j.size() == 1 && (j.contains("result") || j.contains("error")))
        << method << " answered " << r.body.substr(0, 200);
    if (j.contains("error")) {
      EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << method;
    }
    return j;
  }

  void ExpectStillServing(const std::string& after) {
    Json v = Call("GetVersion", Json::array());
    ASSERT_TRUE(v.contains("result") && v["result"].is_string()) << "after " << after;
  }

  // The number of arguments a method takes, read from its rejection of none.
  size_t Arity(const std::string& method) {
    auto r = table_.Call(method, Json::array());
    if (r) return 0;
    std::smatch m;
    static const std::regex re(": expected ([0-9]+) argument");
    if (std::regex_search(r.error(), m, re)) return std::stoul(m[1]);
    return 0;
  }

  std::map<std::string, std::string> saved_env_;
  qb::testing::TempHome home_;
  std::string empty_bin_;
  std::string old_cwd_;
  std::string sentinel_;
  std::map<std::string, std::string> before_sentinel_;
  std::set<std::string> before_escape_;
  app::MethodTable table_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<BridgeServer> server_;
  http::CurlClient client_;
};

TEST_F(HostileBridgeTest, EveryMethodSurvivesHostileArguments) {
  const std::string base = Base(sentinel_);
  const std::string huge(2 << 20, 'A');
  // Deep, but within the request bound (deeper ones are declined whole, see
  // BodiesThatAreNotJsonOrNotUtf8AreRefused).
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += '[';
  for (int i = 0; i < 100; ++i) deep += ']';

  // Values put into every argument position.
  std::vector<Json> values = {
      Json(),
      Json(1),
      Json(-1),
      Json(1.5),
      Json(true),
      Json::object(),
      Json::array(),
      Json::array({1, 2}),
      Json{{"a", 1}},
      Json(""),
      Json(std::string("a\0b", 3)),
      Json(std::string("~/.claude/skills/demo/SKILL.md") + std::string(1, '\0') + "/x"),
      Json("~/../" + base + "/new.md"),
      Json(sentinel_ + "/new.md"),
      Json(sentinel_ + "/existing.md"),
      Json(sentinel_),
      Json(home_.path() + "/../" + base + "/climb.md"),
      Json("../../../../../.." + sentinel_ + "/rel.md"),
      Json("~/.quillbay/../../" + base + "/data.md"),
      Json("~/../qb-escape-top.md"),
      Json(home_.path() + "/.claude/skills/demo/../../../../" + base + "/dots.md"),
      Json("\u202e\u0000\uffff"),
      ParseJson(deep),
  };
  // Methods that act on whatever file or directory the page names (the
  // user edits files in directories added anywhere): they get the hostile
  // values that are not paths outside HOME; every other method gets all.
  const std::set<std::string> any_path = {"SaveSkill",   "CreateSkill",  "DeleteSkill",    "DuplicateSkill",
                                          "UpdateSkillMetadata", "DisableSkill", "EnableSkill", "RevealInFinder",
                                          "CreateFromTemplate",  "AddDirectory", "SaveSettings", "TrashSkill"};
  auto outside = [&](const Json& v) {
    if (!v.is_string()) return false;
    const std::string t = v.get<std::string>();
    return t.find(base) != std::string::npos || t.find("qb-escape") != std::string::npos;
  };
  const std::vector<std::string> names = table_.Names();
  ASSERT_GT(names.size(), 60u);
  size_t calls = 0, errors = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const size_t n = Arity(name);
    // The argument list itself of the wrong shape, missing or too long.
    for (const Json& shape : {Json("x"), Json(7), Json::object(), Json(nullptr)}) {
      Call(name, shape), ++calls;
    }
    if (n > 0) Call(name, Json::array()), ++calls;
    Json extra = Json::array();
    for (size_t i = 0; i < n + 3; ++i) extra.push_back("~/.claude/skills/demo/SKILL.md");
    Json r = Call(name, extra);
    ++calls;
    EXPECT_TRUE(r.contains("error")) << "extra arguments accepted";
    // Every value in every position at once, and each value alone in one
    // position with plausible strings in the others.
    for (const Json& v : values) {
      if (any_path.count(name) && outside(v)) continue;
      Json all = Json::array();
      for (size_t i = 0; i < n; ++i) all.push_back(v);
      if (Call(name, all).contains("error")) ++errors;
      ++calls;
      // Mixed lists only where the method takes several strings.
      for (size_t pos = 0; pos < n && n > 1 && v.is_string() && !v.get<std::string>().empty(); ++pos) {
        Json one = Json::array();
        for (size_t i = 0; i < n; ++i) one.push_back(i == pos ? v : Json("claude-code"));
        if (Call(name, one).contains("error")) ++errors;
        ++calls;
      }
    }
    ExpectStillServing(name);
    if (HasFailure()) break;
  }
  // Huge strings last, one call per method: a store they enlarge then slows
  // only these calls, not every call of the methods after it.
  for (const std::string& name : names) {
    if (HasFailure()) break;
    SCOPED_TRACE(name);
    const size_t n = Arity(name);
    if (n == 0) continue;
    Json big = Json::array();
    for (size_t i = 0; i < n; ++i) big.push_back(huge);
    Call(name, big);
    ++calls;
    ExpectStillServing(name);
  }
  std::printf("hostile bridge: %zu methods, %zu calls, %zu rejected\n", names.size(), calls, errors);

  EXPECT_EQ(Snapshot(sentinel_), before_sentinel_) << "a file outside HOME changed";
  EXPECT_EQ(EscapeEntries(), before_escape_) << "a file appeared beside HOME";
  EXPECT_FALSE(Exists(Dir(home_.path()) + "/new.md"));
}

TEST_F(HostileBridgeTest, BodiesThatAreNotJsonOrNotUtf8AreRefused) {
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      "{\"method\":7}",
      "{\"args\":[]}",
      std::string("{\"method\":\"ReadSkillFile\",\"args\":[\"/tmp/\xff\xfe.md\"]}"),
      std::string("{\"method\":\"Save\xc3\",\"args\":[]}"),
      "{\"method\":\"ReadSkillFile\",\"args\":[\"\\ud800.md\"]}",
      std::string(100000, '{'),  // not JSON at its second byte
  };
  for (const std::string& b : bodies) {
    auto r = CallRaw(b);
    EXPECT_EQ(r.status, 400) << b.substr(0, 60);
    EXPECT_EQ(ParseJson(r.body)["error"], "body must be {\"method\": string, \"args\": array}");
  }
  // Nesting deep enough to exhaust a recursive copy is declined before any
  // copy is made.
  for (const std::string& b : {std::string(100000, '['),
                               R"({"method":"SaveSkill","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                               R"({"method":"GetVersion","args":[)" + std::string(200, '[') + std::string(200, ']') + "]}"}) {
    auto r = CallRaw(b);
    EXPECT_EQ(r.status, 400) << b.substr(0, 60);
    EXPECT_EQ(ParseJson(r.body)["error"], "request nested too deeply");
  }
  // A path that names a file whose name is not UTF-8 is read or refused
  // cleanly, and its name reaches the page with the bad bytes replaced.
  std::string odd = home_.Write(std::string(".claude/skills/x\xff/SKILL.md"), "---\nname: odd\n---\n");
  Json skills = Call("GetSkills", Json::array());
  ASSERT_TRUE(skills.contains("result"));
  EXPECT_NE(DumpJson(skills).find("x\xef\xbf\xbd"), std::string::npos);
  ExpectStillServing("non-UTF-8 bodies");
}

// Files among a skill's that are not regular files, a link waiting at the
// copy's name, and names with NUL or newlines: each call answers a clear
// error (or does the right thing) and the server keeps serving.
TEST_F(HostileBridgeTest, OddFilesAndNamesGetClearErrors) {
  const std::string dir = home_ / ".claude/skills/demo";
  const std::string skill = dir + "/SKILL.md";
  const std::string fifo = dir + "/pipe.md";
  const std::string zero = dir + "/zero.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // A link named like the first copy, leading outside HOME to nothing yet.
  const std::string lure = sentinel_ + "/planted.md";
  ASSERT_EQ(::symlink(lure.c_str(), (dir + "/SKILL-copy.md").c_str()), 0);
  const std::string odd = home_.Write(".claude/agents/odd\nname.md", "---\nname: odd\n---\nkeep\n");

  struct Case {
    std::string method;
    Json args;
    std::string error;  // "" when the call must succeed
  };
  const Case cases[] = {
      {"ReadSkillFile", {fifo}, "not a regular file: " + fifo},
      {"ReadSkillFile", {zero}, "not a regular file: " + zero},
      {"DuplicateSkill", {fifo}, "read source: not a regular file: " + fifo},
      {"DuplicateSkill", {zero}, "read source: not a regular file: " + zero},
      {"UpdateSkillMetadata", {zero, {{"name", "x"}}}, "read file: not a regular file: " + zero},
      {"SaveSkill", {fifo, "text"}, "not a regular file: " + fifo},
      {"CreateSkill", {std::string(home_ / ".claude/agents/a") + '\0' + "b.md", "claude-code", "a"},
       "invalid path (NUL byte): " + (home_ / ".claude/agents/a") + "\\x00b.md"},
      {"CreateSkill", {home_ / ".claude/agents/a\nb.md", "claude-code", "a"},
       "invalid file name (control character): " + (home_ / ".claude/agents/a") + "\\nb.md"},
      {"SaveSkill", {home_ / ".claude/agents/new\rname.md", "x"},
       "invalid file name (control character): " + (home_ / ".claude/agents/new") + "\\rname.md"},
      {"InstallMarketplaceSkill", {"http://127.0.0.1:9/x.md", "claude-code", std::string("a\0b.md", 6)},
       "invalid path (NUL byte): a\\x00b.md"},
      {"ReadSkillFile", {odd}, ""},
      {"SaveSkill", {odd, "---\nname: odd\n---\nchanged\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + DumpJson(c.args).substr(0, 120));
    Json r = Call(c.method, c.args);
    if (c.error.empty()) EXPECT_TRUE(r.contains("result")) << DumpJson(r);
    else EXPECT_EQ(r.value("error", std::string()), c.error);
  }
  EXPECT_EQ(ReadFile(odd).value_or(""), "---\nname: odd\n---\nchanged\n");
  // The copy skips the taken name and never writes through the link.
  Json dup = Call("DuplicateSkill", {skill});
  ASSERT_TRUE(dup.contains("result")) << DumpJson(dup);
  EXPECT_EQ(dup["result"]["path"], dir + "/SKILL-copy-2.md");
  EXPECT_FALSE(Exists(lure)) << "the copy went through the link";
  Json skills = Call("GetSkills", Json::array());
  EXPECT_TRUE(skills.contains("result"));
  ExpectStillServing("odd files");
  EXPECT_EQ(Snapshot(sentinel_), before_sentinel_) << "a file outside HOME changed";
}

TEST_F(HostileBridgeTest, RequestsWithoutTheRightTokenAreForbidden) {
  const std::string body = R"({"method":"GetVersion","args":[]})";
  for (const http::Headers& h : std::vector<http::Headers>{
           {}, {{"X-Quillbay-Token", ""}}, {{"X-Quillbay-Token", "wrong"}},
           {{"X-Quillbay-Token", server_->token().substr(1)}}, {{"Authorization", "Bearer " + server_->token()}},
           {{"Cookie", "qb_token=" + server_->token()}}}) {
    EXPECT_EQ(Post("/api/call", body, h).status, 403);
    EXPECT_EQ(Post("/api/test/next-directory", R"({"path":"/tmp"})", h).status, 403);
  }
  EXPECT_EQ(Post("/api/call?token=x" + server_->token(), body, {}).status, 403);
  ExpectStillServing("forbidden requests");
}

}  // namespace
}  // namespace qb::web
