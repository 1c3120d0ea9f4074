/*
 * Checks path handling, UUID form, state files, replacement of broken UTF-8, directory walks and
 * the log line prefix. Tests that touch the disk build a TempHome first and take paths from it,
 * and HomeAndConfigDir pins that HomeDir and ConfigDir point into that directory. The walk tests
 * gather entries through a callback and compare the whole list, so order counts as much as
 * content. The log test routes lines through a sink into a global vector.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/uuid.h"
#include "core/walk.h"
#include "support/temp_home.h"

namespace qb {
namespace {

TEST(Paths, CleanDirBaseExt) {
  struct Case { const char* in; const char* clean; const char* base; const char* ext; };
  // Clean works on the text: in "x/../../y" the first ".." cancels "x" and the second stays,
  // giving "../y". Ext starts at the last dot of the last element, so a dot in a directory name
  // such as "a.b/c" does not count.
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c", "c", ""},
      {"/a/b/../c.md", "/a/c.md", "c.md", ".md"},
      {"x/../../y", "../y", "y", ""},
      {"/", "/", "/", ""},
      {"/h/.cursorrules", "/h/.cursorrules", ".cursorrules", ".cursorrules"},
      {"a.b/c", "a.b/c", "c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Dir("/c"), "/");
  EXPECT_EQ(StripExt(".aider.conf.yml"), ".aider.conf");
  // The only dot is the first character, so the whole name counts as extension and nothing
  // remains.
  EXPECT_EQ(StripExt(".windsurfrules"), "");
}

TEST(Paths, HomeAndConfigDir) {
  testing::TempHome home;
  EXPECT_EQ(HomeDir(), home.path());
  EXPECT_EQ(ConfigDir(), home.path() + "/.quillbay");
}

TEST(Uuid, Version4Form) {
  // The fixed 4 is the version digit; [89ab] leaves the top two bits of the fourth group at binary
  // 10, the variant.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUuid();
    EXPECT_TRUE(std::regex_match(u, re)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(StateFile, WritesPrettyAtomicWithModeAndReadsBack) {
  testing::TempHome home;
  std::string path = StatePath("x.json");
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({"z"});
  ASSERT_TRUE(WriteStateJson(path, j, 0600));
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // Keys keep insertion order, "b" before "a", and no newline follows the last brace.
  EXPECT_EQ(*text, "{\n  \"b\": 1,\n  \"a\": [\n    \"z\"\n  ]\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(ConfigDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto back = ReadStateJson(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, j);
  // No temp files are left beside it.
  int n = 0;
  // Counts entries that are not directories, so a leftover temporary file would raise n above 1.
  Walk(ConfigDir(), [&](const WalkEntry& e) { n += !e.is_dir; return WalkAction::kContinue; });
  EXPECT_EQ(n, 1);
}

TEST(StateFile, MissingOrInvalidReadsAsNothing) {
  testing::TempHome home;
  EXPECT_FALSE(ReadStateJson(StatePath("none.json")));
  home.Write(".quillbay/bad.json", "{not json");
  EXPECT_FALSE(ReadStateJson(StatePath("bad.json")));
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json j = std::string("a\xff") + "b";
  // The literal is split because "\xBDb" would be read as one longer hex escape.
  EXPECT_EQ(DumpJson(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Walk, LexicalOrderNoLinkFollowingErrorsReported) {
  testing::TempHome home;
  home.Write("r/b/x", "1");
  home.Write("r/a", "2");
  home.Write("r/B", "3");
  home.Write("other/y", "4");
  ASSERT_EQ(::symlink((home / "other").c_str(), (home / "r/link").c_str()), 0);
  // A link to itself cannot be resolved, so it must be listed as an entry without being followed.
  ASSERT_EQ(::symlink((home / "r/loop").c_str(), (home / "r/loop").c_str()), 0);
  std::vector<std::string> seen;
  Walk(home / "r/", [&](const WalkEntry& e) {
    seen.push_back(std::string(e.rel) + (e.is_dir ? "/" : ""));
    return WalkAction::kContinue;
  });
  // Order is by byte: "B" (0x42) sorts before "a" (0x61). "link" has no slash and "other/y" is
  // absent, since a link to a directory is not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "B", "a", "b/", "b/x", "link", "loop"}));

  std::vector<std::string> errors;
  Walk(home / "missing", [&](const WalkEntry&) { return WalkAction::kContinue; },
       [&](const std::string& p, const std::string& err) { errors.push_back(p + " " + err); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no such file or directory"), std::string::npos);
}

TEST(Walk, SkipDirAndRootLinkYieldsOnlyTheLink) {
  testing::TempHome home;
  home.Write("r/skip/x", "1");
  home.Write("r/keep/y", "1");
  ASSERT_EQ(::symlink((home / "r").c_str(), (home / "ln").c_str()), 0);
  std::vector<std::string> seen;
  Walk(home / "r", [&](const WalkEntry& e) {
    seen.push_back(std::string(e.rel));
    return e.name == "skip" ? WalkAction::kSkipDir : WalkAction::kContinue;
  });
  // "skip" itself is listed because the callback sees a directory before its answer takes effect;
  // only "skip/x" is left out.
  EXPECT_EQ(seen, (std::vector<std::string>{".", "keep", "keep/y", "skip"}));
  seen.clear();
  Walk(home / "ln", [&](const WalkEntry& e) {
    seen.push_back(std::string(e.rel) + (e.is_dir ? "/" : ""));
    return WalkAction::kContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"."}));
}

std::vector<std::string> g_lines;
TEST(Log, PrefixIsLocalDateTime) {
  SetLogSink([](std::string_view l) { g_lines.emplace_back(l); });
  Logf("hello {}", 42);
  // Reset before the assertions, since a failing ASSERT returns at once and would leave the sink
  // installed.
  SetLogSink(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(g_lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 42\n)")))
      << g_lines[0];
}

}  // namespace
}  // namespace qb
