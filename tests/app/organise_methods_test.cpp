/*
 * Drives the methods that BindOrganise puts in a MethodTable, calling them by name with JSON
 * arguments as a bridge would. Before each test the fixture binds them to an App, starts that App
 * on a recording shell and drops the events so far. Tests then go through Call for an expected
 * success and Error for an expected failure. SkillsChanged reads and empties the shell's event
 * list, so each count covers only the calls since the previous count, and the order of calls and
 * counts within a test matters.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/method_table.h"
#include "core/fs.h"
#include "core/paths.h"
#include "support/recording_shell.h"
#include "support/temp_home.h"

namespace qb::app {

// Only this group is bound, not everything BindAll would add. The parameters must match the
// definition, or the test does not link.
void BindOrganise(App& app, MethodTable& t);

namespace {

using qb::testing::RecordingShell;
using qb::testing::TempHome;

// Members are destroyed in reverse order, so the table and the app go before the shell and the
// home they were used with.
class OrganiseMethods : public ::testing::Test {
 protected:
  // Clearing the events after Startup makes the first SkillsChanged of a test count from zero,
  // whatever starting up emitted.
  void SetUp() override {
    BindOrganise(app, table);
    app.Startup(&shell);
    shell.ClearEvents();
  }
  void TearDown() override { app.Shutdown(); }

  // A failed call is recorded but does not stop the test: the caller gets a null Json and carries
  // on, so a following comparison may fail as well.
  Json Call(const std::string& m, Json args = Json::array()) {
    auto r = table.Call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error();
    return r ? *r : Json();
  }
  // An unexpected success yields "", so the caller's comparison with the wanted text fails too.
  std::string Error(const std::string& m, Json args) {
    auto r = table.Call(m, args);
    EXPECT_FALSE(r) << m;
    return r ? "" : r.error();
  }
  // Other events are skipped but cleared as well. The event must carry no payload.
  size_t SkillsChanged() {
    size_t n = 0;
    for (const auto& e : shell.events()) {
      if (e.name != "skills-changed") continue;
      EXPECT_FALSE(e.payload.has_value());
      ++n;
    }
    shell.ClearEvents();
    return n;
  }

  TempHome home;
  RecordingShell shell;
  App app;
  MethodTable table;
};

TEST_F(OrganiseMethods, EveryMethodIsBound) {
  for (const char* m :
       {"GetCollections", "CreateCollection", "RenameCollection", "DeleteCollection", "AddToCollection",
        "RemoveFromCollection", "DisableSkill", "EnableSkill", "IsSkillDisabled", "ListDisabledSkills",
        "DisableSkillsForTool", "EnableAllDisabledForTool", "ListProjects", "AddProject", "RemoveProject",
        "RenameProject", "ScanProjectSkills", "SetProjectSkillOverride", "GetProjectOverrides",
        "SelectProjectDirectory", "GetRecent", "AddRecent", "ClearRecent", "GetTemplates", "CreateFromTemplate"})
    EXPECT_TRUE(table.Has(m)) << m;
}

TEST_F(OrganiseMethods, CollectionsThroughTheTable) {
  EXPECT_EQ(Call("GetCollections"), Json::array());
  Json c = Call("CreateCollection", {"Mine"});
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["skillPaths"], Json::array());
  // The id comes from the reply to CreateCollection, so it has to survive the trip out and back in
  // as a string argument.
  Call("AddToCollection", {c["id"], "/a.md"});
  EXPECT_EQ(Call("GetCollections")[0]["skillPaths"], Json::array({"/a.md"}));
  EXPECT_EQ(Error("RenameCollection", {"nope", "x"}), "collection not found");
  EXPECT_EQ(Error("AddToCollection", {"only one"}), "AddToCollection: expected 2 arguments, got 1");
  EXPECT_EQ(Error("CreateCollection", {5}), "CreateCollection: argument 1 must be a string");
  // Nothing above, successful or refused, announces a change: collections leave the skill files
  // alone.
  EXPECT_EQ(SkillsChanged(), 0u);
}

TEST_F(OrganiseMethods, DisableAndEnableEmitSkillsChanged) {
  std::string path = home.Write(".claude/agents/a.md", "---\nname: Alpha\n---\nbody");
  Call("DisableSkill", {path, "claude-code"});
  EXPECT_EQ(SkillsChanged(), 1u);
  Call("DisableSkill", {path, "claude-code"});  // a no-op still emits
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Call("IsSkillDisabled", {path}), true);
  Json list = Call("ListDisabledSkills");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Alpha");

  // Disabling has left the path free. A new file there makes EnableSkill refuse, without an event,
  // until the unlink below frees the path again.
  home.Write(".claude/agents/a.md", "new file");
  EXPECT_EQ(Error("EnableSkill", {path}), "file already exists: " + path);
  EXPECT_EQ(SkillsChanged(), 0u);
  ASSERT_TRUE(::unlink(path.c_str()) == 0);
  Call("EnableSkill", {path});
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Error("DisableSkill", {path, "../x"}), "invalid tool: ../x");
  EXPECT_EQ(SkillsChanged(), 0u);
}

TEST_F(OrganiseMethods, BatchesEmitOnlyWhenTheyChangedSomething) {
  home.Write(".claude/agents/a.md", "a");
  home.Write(".claude/agents/b.md", "b");
  // No windsurf file exists in this home, so the count is 0 and no event follows; the two
  // claude-code agents give 2 and a single event for the whole batch.
  EXPECT_EQ(Call("DisableSkillsForTool", {"windsurf"}), 0);
  EXPECT_EQ(SkillsChanged(), 0u);
  EXPECT_EQ(Call("DisableSkillsForTool", {"claude-code"}), 2);
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Call("EnableAllDisabledForTool", {"claude-code"}), 2);
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Call("EnableAllDisabledForTool", {"claude-code"}), 0);
  EXPECT_EQ(SkillsChanged(), 0u);
}

TEST_F(OrganiseMethods, ProjectsEmitAndRejectDuplicates) {
  // An empty name falls back to the last element of the path, here "app".
  Json p = Call("AddProject", {"/w/app", ""});
  EXPECT_EQ(p["name"], "app");
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Error("AddProject", {"/w/app", "x"}), "project already pinned: /w/app");
  EXPECT_EQ(SkillsChanged(), 0u);
  // Unknown ids are no error, and each of the two calls still emits, hence the count of 2.
  Call("RenameProject", {"no-such-id", "x"});
  Call("RemoveProject", {"no-such-id"});
  EXPECT_EQ(SkillsChanged(), 2u);
  EXPECT_EQ(Call("GetProjectOverrides", {"/w/app"}), Json::array());
  Call("SetProjectSkillOverride", {"/w/app", "/s.md", true});
  EXPECT_EQ(SkillsChanged(), 1u);
  EXPECT_EQ(Call("GetProjectOverrides", {"/w/app"}), Json::array({"/s.md"}));
  EXPECT_EQ(Error("SetProjectSkillOverride", {"/w/app", "/s.md", "yes"}),
            "SetProjectSkillOverride: argument 3 must be a boolean");
  EXPECT_EQ(Call("ScanProjectSkills", {"/w/app"}), Json::array());
  EXPECT_EQ(Call("ListProjects").size(), 1u);
}

TEST_F(OrganiseMethods, ProjectPickerTitleCancelAndFailure) {
  // One answer is queued for two calls: the second finds the queue empty, which reads as a
  // cancelled dialog and gives "" instead of an error.
  shell.QueueAnswer(std::string("/picked"));
  EXPECT_EQ(Call("SelectProjectDirectory"), "/picked");
  EXPECT_EQ(Call("SelectProjectDirectory"), "");
  shell.QueueAnswer(Fail("dialog broke"));
  EXPECT_EQ(Error("SelectProjectDirectory", Json::array()), "dialog broke");
  for (const auto& t : shell.titles()) EXPECT_EQ(t, "Pick a project folder");
}

TEST_F(OrganiseMethods, RecentAndTemplates) {
  EXPECT_EQ(Call("GetRecent"), Json::parse(R"({"files":[]})"));
  Call("AddRecent", {"/a.md", "a", "cursor"});
  EXPECT_EQ(Call("GetRecent")["files"][0]["path"], "/a.md");
  Call("ClearRecent");
  EXPECT_EQ(Call("GetRecent")["files"], Json::array());

  Json templates = Call("GetTemplates");
  ASSERT_EQ(templates.size(), 10u);
  EXPECT_EQ(templates[8]["id"], "kiro-steering");
  std::string path = home / "p/.kiro/steering/s.md";
  // The folders of this path were not made beforehand; creating from a template makes them.
  Json skill = Call("CreateFromTemplate", {"kiro-steering", "S", path});
  EXPECT_EQ(skill["name"], "S");
  EXPECT_EQ(skill["tool"], "kiro");
  // The file exists by now, yet the error names the template, so the template is looked up first.
  EXPECT_EQ(Error("CreateFromTemplate", {"nope", "S", path}), "template not found: nope");
  // CreateFromTemplate emits nothing either, although it wrote a file.
  EXPECT_EQ(SkillsChanged(), 0u);
}

}  // namespace
}  // namespace qb::app
