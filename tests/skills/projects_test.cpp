/*
 * Checks the store of pinned projects, the per-project lists of disabled skills, and the scan for
 * skills inside a project. Pins and overrides live in two separate files below the home directory,
 * and each change is expected to be visible to the next load. Tests therefore act through one
 * function and read back through another. The scan test uses real files to settle which paths
 * count as lying below a project.
 */
#include "skills/projects.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

TEST(Projects, PinWithEmptyNameUsesBaseNameAndRefusesSamePath) {
  TempHome home;
  FakeClock clock(555);
  auto p = AddProject("/home/u/work/app", "", clock);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->name, "app");
  EXPECT_EQ(p->added_at, 555);
  // The id is generated, so its length is checked and its value is spliced into the expected JSON.
  EXPECT_EQ(p->id.size(), 36u);
  EXPECT_EQ(DumpJson(ToJson(*p)),
            R"({"id":")" + p->id + R"(","path":"/home/u/work/app","name":"app","addedAt":555})");

  // The path alone decides whether a project is already pinned; a different name does not help.
  auto again = AddProject("/home/u/work/app", "Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "project already pinned: /home/u/work/app");

  // Paths are compared as text, so a trailing slash makes a separate pin, yet the name derived
  // from it is still "app".
  auto slash = AddProject("/home/u/work/app/", "");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->name, "app");
  auto named = AddProject("/x/y", "Named");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Named");

  auto list = LoadProjectStore();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/home/u/work/app");
  EXPECT_EQ(list[1].path, "/home/u/work/app/");
  EXPECT_EQ(list[2].path, "/x/y");
}

TEST(Projects, RemoveAndRenameUnknownIdSucceedWithoutWriting) {
  TempHome home;
  EXPECT_TRUE(RemoveProject("nope"));
  EXPECT_TRUE(RenameProject("nope", "x"));
  // Nothing matched, so no store file may be created as a side effect.
  EXPECT_FALSE(Exists(ProjectStorePath()));
}

TEST(Projects, RemoveKeepsOrderAndLeavesOverrides) {
  TempHome home;
  std::string a = AddProject("/a", "").value().id;
  std::string b = AddProject("/b", "").value().id;
  std::string c = AddProject("/c", "").value().id;
  ASSERT_TRUE(SetProjectOverride("/b", "/s.md", true));
  ASSERT_TRUE(RenameProject(c, "Sea"));
  ASSERT_TRUE(RemoveProject(b));
  auto list = LoadProjectStore();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);
  EXPECT_EQ(list[1].name, "Sea");
  // Overrides are keyed by project path, not by id, and removing the pin does not touch them.
  // Pinning "/b" again would find its disabled skills as before.
  EXPECT_EQ(GetProjectOverrides("/b"), std::vector<std::string>{"/s.md"});
}

TEST(Projects, OverridesHaveNoDuplicatesAndDropEmptiedKeys) {
  TempHome home;
  EXPECT_TRUE(GetProjectOverrides("/p").empty());
  ASSERT_TRUE(SetProjectOverride("/p", "/s1", true));
  ASSERT_TRUE(SetProjectOverride("/p", "/s1", true));
  ASSERT_TRUE(SetProjectOverride("/p", "/s2", true));
  ASSERT_TRUE(SetProjectOverride("/a", "/s9", true));
  EXPECT_EQ(GetProjectOverrides("/p"), (std::vector<std::string>{"/s1", "/s2"}));
  // Keys in ascending order, whatever order they were added in.
  EXPECT_EQ(ReadFile(ProjectOverridesPath()).value_or(""),
            "{\n  \"disabledSkills\": {\n    \"/a\": [\n      \"/s9\"\n    ],\n"
            "    \"/p\": [\n      \"/s1\",\n      \"/s2\"\n    ]\n  }\n}");

  // Taking out the last skill drops the key itself, and disabling nothing for an absent key must
  // not create it again. Only "/a" is left, hence the size of 1.
  ASSERT_TRUE(SetProjectOverride("/p", "/s1", false));
  ASSERT_TRUE(SetProjectOverride("/p", "/s2", false));
  ASSERT_TRUE(SetProjectOverride("/p", "/never", false));
  EXPECT_EQ(LoadProjectOverrides().count("/p"), 0u);
  EXPECT_EQ(LoadProjectOverrides().size(), 1u);
}

TEST(Projects, CorruptStoresReadAsEmpty) {
  for (const char* text : {"", "{", "[]", "{\"projects\": null}", "{\"projects\": [3]}", "{\"disabledSkills\": []}"}) {
    // A new home for each text, since the AddProject at the end of the pass writes a store that
    // would otherwise carry over.
    TempHome home;
    home.Write(".quillbay/projects.json", text);
    home.Write(".quillbay/project-overrides.json", text);
    EXPECT_TRUE(LoadProjectStore().empty()) << text;
    EXPECT_TRUE(LoadProjectOverrides().empty()) << text;
    EXPECT_TRUE(AddProject("/p", "")) << text;
  }
  TempHome home;
  // Bad parts are filtered one by one instead of voiding the file. Null, an empty list and a
  // string drop their keys, and [1,"/s",null] shrinks to {"/s"}, so one key remains of four.
  home.Write(".quillbay/project-overrides.json",
             R"({"disabledSkills": {"/n": null, "/e": [], "/m": [1, "/s", null], "/o": "x"}})");
  auto map = LoadProjectOverrides();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["/m"], std::vector<std::string>{"/s"});
}

TEST(Projects, SaveFailureIsReportedAndNothingIsPinned) {
  TempHome home;
  // A regular file where the store directory belongs makes creating that directory fail, whatever
  // user runs the test.
  home.Write(".quillbay", "file");
  auto p = AddProject("/p", "");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "mkdir " + (home / ".quillbay") + ": not a directory");
  EXPECT_FALSE(SetProjectOverride("/p", "/s", true));
}

TEST(Projects, ScanKeepsOnlySkillsBelowTheProject) {
  TempHome home;
  std::string project = home / "work/app";
  std::string inside = home.Write("work/app/.claude/agents/inside.md", "# In\n");
  // "app2" begins with the text "app", so a bare prefix comparison would wrongly count this skill
  // as part of the project.
  home.Write("work/app2/.claude/agents/other.md", "# Other\n");
  home.Write(".claude/agents/global.md", "# Global\n");

  auto skills = ScanProjectSkills(project);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].path, inside);
  EXPECT_EQ(ScanProjectSkills(project + "/").size(), 1u);

  // "/" closes the prefix: a project at .claude/agent must not claim .claude/agents.
  EXPECT_TRUE(ScanProjectSkills(home / ".claude/agent").empty());
  EXPECT_EQ(DumpJson(ProjectSkillsToJson({})), "[]");
  // The same global file does belong to a project placed at its own directory, which shows that
  // the empty result above comes from the prefix rule and not from the scan missing the file.
  EXPECT_EQ(ScanProjectSkills(home / ".claude/agents").size(), 1u);
}

}  // namespace
}  // namespace qb::skills
