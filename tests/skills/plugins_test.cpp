/*
 * Checks how plugin manifests of four tools are read, split into name and marketplace, and sorted.
 * LoadAllPlugins gives one row per tool in a fixed order, and each test fills a temporary home
 * before calling it. The claude-code row is expected to be available even without a usable
 * manifest, while the others need one that lists at least one plugin.
 */
#include "skills/plugins.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// Three keys hold four installs, because one key lists two. The keys are out of order, and one has
// no "@", so the same text serves the sorting, splitting and counting checks.
constexpr const char* kManifest = R"({"version":2,"plugins":{
  "zed@market":[{"scope":"user","installPath":"/p/z","version":"1.0","installedAt":"2025-01-01T00:00:00Z","lastUpdated":"2025-02-01T00:00:00Z"}],
  "alpha@x@official":[{"scope":"user","installPath":"/p/a","version":"2"},{"scope":"project","installPath":"/q/a","version":"3"}],
  "bare":[{"scope":"user"}]}})";

TEST(Plugins, NoManifestsGiveFourRows) {
  TempHome home;
  auto all = LoadAllPlugins();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(DumpJson(ToJson(all[0])), R"({"tool":"claude-code","label":"Claude Code","available":true,"plugins":[]})");
  const char* tools[] = {"claude-code", "codex", "gemini-cli", "opencode"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i].tool, tools[i]);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(all[i].available) << all[i].tool;
    EXPECT_TRUE(all[i].plugins.empty());
  }
}

TEST(Plugins, ClaudeManifestEntriesSplitAndSorted) {
  TempHome home;
  home.Write(".claude/plugins/installed_plugins.json", kManifest);
  auto all = LoadAllPlugins();
  const auto& p = all[0].plugins;
  ASSERT_EQ(p.size(), 4u);
  // The key is cut at its last "@": "alpha@x@official" gives "alpha@x" and "official". Its two
  // installs become two entries, which is why p[0] and p[1] share a name.
  EXPECT_EQ(p[0].name, "alpha@x");
  EXPECT_EQ(p[0].marketplace, "official");
  EXPECT_EQ(p[1].name, "alpha@x");
  EXPECT_EQ(p[2].name, "bare");
  EXPECT_EQ(p[2].marketplace, "");
  EXPECT_EQ(p[3].name, "zed");
  EXPECT_EQ(DumpJson(ToJson(p[3])),
            R"({"name":"zed","marketplace":"market","version":"1.0","scope":"user","installPath":"/p/z",)"
            R"("installedAt":"2025-01-01T00:00:00Z","lastUpdated":"2025-02-01T00:00:00Z"})");
}

TEST(Plugins, OtherToolsNeedANonEmptyManifest) {
  TempHome home;
  // A plugins directory without a manifest does not make codex available, and neither does a
  // manifest with zero plugins for gemini-cli below.
  home.Write(".codex/plugins/other.txt", "x");
  home.Write(".gemini/plugins/installed_plugins.json", R"({"version":1,"plugins":{}})");
  home.Write(".opencode/plugins/installed_plugins.json", kManifest);
  auto all = LoadAllPlugins();
  EXPECT_FALSE(all[1].available);
  EXPECT_FALSE(all[2].available);
  EXPECT_TRUE(all[3].available);
  EXPECT_EQ(all[3].plugins.size(), 4u);
}

TEST(Plugins, InvalidManifestsReadAsNothing) {
  TempHome home;
  // One wrong type anywhere rejects the whole manifest, down to a numeric scope in a single
  // install. Each text breaks a different level: syntax, version, plugins, a key's list, an
  // install's field, and the top level.
  const char* bad[] = {"{oops", R"({"version":"2","plugins":{}})", R"({"plugins":[]})",
                       R"({"plugins":{"a@b":{"scope":"user"}}})", R"({"plugins":{"a@b":[{"scope":1}]}})", "[1]"};
  for (const char* text : bad) {
    std::string path = home.Write(".claude/plugins/installed_plugins.json", text);
    EXPECT_FALSE(ParseClaudePluginManifest(path)) << text;
    EXPECT_TRUE(LoadAllPlugins()[0].available);
    EXPECT_TRUE(LoadAllPlugins()[0].plugins.empty());
  }
  EXPECT_FALSE(ParseClaudePluginManifest(home / "missing.json"));
}

TEST(Plugins, SplitPluginKey) {
  // Edge cases of the cut: a trailing "@" leaves the marketplace empty, as does a key without "@",
  // and a leading "@" leaves the name empty.
  struct Case {
    const char* key;
    const char* name;
    const char* market;
  } cases[] = {{"a@b", "a", "b"}, {"a@b@c", "a@b", "c"}, {"plain", "plain", ""}, {"end@", "end", ""}, {"@m", "", "m"}};
  for (const auto& c : cases) {
    auto [n, m] = SplitPluginKey(c.key);
    EXPECT_EQ(n, c.name) << c.key;
    EXPECT_EQ(m, c.market) << c.key;
  }
}

}  // namespace
}  // namespace qb::skills
