#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "app/method_table.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "skills/settings.h"
#include "support/recording_shell.h"
#include "support/temp_home.h"

namespace qb::app {
namespace {

using qb::testing::RecordingShell;
using qb::testing::TempHome;

// Each block gets its own home, so the cases cannot affect one another: a lone old directory is
// moved, an existing new one blocks the move with both contents left as they were, and a plain
// file under the old name is not taken for a directory.
TEST(MigrateDataDir, MovesOnlyALegacyDirectoryIntoAFreePlace) {
  {
    TempHome home;
    home.Write(".tessel/collections.json", "[]");
    MigrateDataDir();
    EXPECT_FALSE(Exists(home / ".tessel"));
    EXPECT_EQ(ReadFile(home / ".quillbay/collections.json").value(), "[]");
  }
  {
    TempHome home;
    home.Write(".tessel/a", "old");
    home.Write(".quillbay/a", "new");
    MigrateDataDir();
    EXPECT_EQ(ReadFile(home / ".tessel/a").value(), "old");
    EXPECT_EQ(ReadFile(home / ".quillbay/a").value(), "new");
  }
  {
    TempHome home;
    home.Write(".tessel", "a plain file");
    MigrateDataDir();
    EXPECT_EQ(ReadFile(home / ".tessel").value(), "a plain file");
    EXPECT_FALSE(Exists(home / ".quillbay"));
  }
}

// The window reads the first list between the two steps of the start: the
// files must be readable then, and nothing else may have started yet.
TEST(AppStart, PrepareReadsFilesBeforeTheSubsystemsStart) {
  TempHome home;
  home.Write(".tessel/collections.json", R"({"collections":[{"id":"c1","name":"Kept","skillPaths":[]}]})");
  home.Write(".claude/agents/a.md", "---\nname: A\ndescription: d\n---\nbody\n");
  App app;
  MethodTable table;
  BindAll(app, table);
  std::vector<std::string> seen;
  // Both callbacks write to one list, so the final comparison checks order as well as calls:
  // starts run in the order of adding, stops in reverse.
  app.AddSubsystem({"first", [&] { seen.push_back("start first"); }, [&] { seen.push_back("stop first"); }});
  app.AddSubsystem({"second", [&] { seen.push_back("start second"); }, [&] { seen.push_back("stop second"); }});
  RecordingShell shell;

  app.Prepare(&shell);
  EXPECT_TRUE(seen.empty());
  auto skills = table.Call("GetSkills", Json::array());
  ASSERT_TRUE(skills) << skills.error();
  ASSERT_EQ(skills->size(), 1u);
  EXPECT_EQ((*skills)[0]["name"], "A");
  // Migrated before the first read, so the page sees the user's collections.
  auto collections = table.Call("GetCollections", Json::array());
  ASSERT_TRUE(collections) << collections.error();
  ASSERT_EQ(collections->size(), 1u);
  EXPECT_EQ((*collections)[0]["name"], "Kept");

  app.StartSubsystems();
  app.Shutdown();
  EXPECT_EQ(seen, (std::vector<std::string>{"start first", "start second", "stop second", "stop first"}));
}

// Members are destroyed in reverse order, so the App goes before the shell it was given a pointer
// to and before the home directory it works in.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BindAll(app, table);
    app.Startup(&shell);
  }
  void TearDown() override { app.Shutdown(); }

  // A failed call is recorded but does not end the test; the caller gets a null Json. Tests that
  // expect a refusal use table.Call directly, since this helper would count it as a failure.
  Json Call(const std::string& m, Json args = Json::array()) {
    auto r = table.Call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error();
    return r ? *r : Json();
  }

  TempHome home;
  RecordingShell shell;
  App app;
  MethodTable table;
};

TEST_F(AppTest, BeforeCloseHidesOnlyWithRunInBackground) {
  EXPECT_FALSE(app.BeforeClose());
  EXPECT_EQ(shell.hides(), 0);
  skills::Settings s;
  s.run_in_background = true;
  // The save bypasses the App, so the next BeforeClose passes only if it picks up the stored
  // setting rather than a value kept from Startup.
  ASSERT_TRUE(skills::SaveSettings(s));
  EXPECT_TRUE(app.BeforeClose());
  EXPECT_EQ(shell.hides(), 1);
}

TEST_F(AppTest, ExtraDirsAreDeduplicatedAndScannedBeforeCustomPaths) {
  EXPECT_EQ(Call("GetExtraDirs"), Json::array());
  Call("AddDirectory", Json::array({"/x"}));
  Call("AddDirectory", Json::array({"/x"}));
  Call("AddDirectory", Json::array({"/y"}));
  EXPECT_EQ(Call("GetExtraDirs"), Json::array({"/x", "/y"}));
  skills::Settings s;
  s.custom_paths = std::map<std::string, std::vector<std::string>>{{"cursor", {"/c1", "/c2"}}};
  ASSERT_TRUE(skills::SaveSettings(s));
  // Directories added by the user come first, in the order they were added, followed by the custom
  // paths of the tools.
  EXPECT_EQ(app.ScanDirs(), (std::vector<std::string>{"/x", "/y", "/c1", "/c2"}));
  Call("RemoveDirectory", Json::array({"/x"}));
  EXPECT_EQ(Call("GetExtraDirs"), Json::array({"/y"}));
}

TEST_F(AppTest, WatchedChangesReachThePageAndOwnSavesTheSyncHandler) {
  // Shared with the handler, which may run until the fixture's App is gone.
  struct Handed {
    std::mutex mu;
    std::vector<std::string> paths;
  };
  auto handed = std::make_shared<Handed>();
  app.SetLocalChangeHandler([handed](const std::string& p) {
    std::lock_guard g(handed->mu);
    handed->paths.push_back(p);
  });
  // Polls for at most about five seconds (500 tries, 10 ms apart). Each try searches the whole
  // event list, so an event that arrived before the wait began still counts.
  auto wait_for_event = [&](const std::string& path) {
    for (int i = 0; i < 500; ++i) {
      for (auto& e : shell.events())
        if (e.name == "file-changed" && e.payload && (*e.payload)["path"] == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // A folder added before it exists is watched once it appears.
  std::string dir = home / "later/watched";
  Call("AddDirectory", Json::array({dir}));
  ASSERT_TRUE(MakeDirs(dir, 0755));
  // Waiting here orders the steps: the file is written only after the new directory itself has
  // been reported.
  ASSERT_TRUE(wait_for_event(dir));
  ASSERT_TRUE(WriteFile(dir + "/a.md", "x", 0644));
  ASSERT_TRUE(wait_for_event(dir + "/a.md"));
  auto ev = shell.events().back();
  EXPECT_EQ(ev.payload->size(), 2u);
  EXPECT_TRUE((*ev.payload)["op"].is_string());
  {
    // Someone else's write goes to the page only: sync watches its own files.
    std::lock_guard g(handed->mu);
    EXPECT_TRUE(handed->paths.empty());
  }
  // The program's own save reaches the sync handler once, when it is complete.
  Call("SaveSkill", Json::array({dir + "/a.md", "saved"}));
  // There is no wait before this check, so the handler must have run by the time SaveSkill
  // returns. Comparing the whole vector also rules out a second notice for the same save.
  std::lock_guard g(handed->mu);
  EXPECT_EQ(handed->paths, std::vector<std::string>{dir + "/a.md"});
}

TEST_F(AppTest, ChoosersVersionAndUrls) {
  shell.QueueAnswer(std::string("/picked"));
  EXPECT_EQ(Call("SelectDirectory"), "/picked");
  // No answer is queued for this dialog, which the recording shell treats as a cancel.
  EXPECT_EQ(Call("SelectDirectoryForTool"), "");  // cancelled
  shell.QueueAnswer(Fail("dialog broke"));
  EXPECT_EQ(Call("SelectDirectory"), "");  // a failed dialog reads as cancelled
  EXPECT_EQ(shell.titles(),
            (std::vector<std::string>{"Select directory", "Select directory to scan", "Select directory"}));
  EXPECT_EQ(Call("GetVersion"), "v0.7.0-beta");
  Call("OpenURL", Json::array({"https://example.test/x"}));
  // Call also expects success here: a refused address is no error to the caller, it just never
  // reaches the shell.
  Call("OpenURL", Json::array({"file:///etc/passwd"}));
  Call("OpenURL", Json::array({"javascript:alert(1)"}));
  EXPECT_EQ(shell.urls(), std::vector<std::string>{"https://example.test/x"});
}

TEST_F(AppTest, RefusedUrlIsLoggedAsOneBoundedLine) {
  // Static storage lets the sink work without captures and stay valid if another thread is still
  // logging when the test body ends.
  static std::mutex mu;
  static std::vector<std::string> lines;
  SetLogSink([](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  });
  // The text before the line break is 5011 characters long, and what follows it imitates a log
  // entry. The logged line must stay under 300 characters, and no captured line may contain the
  // imitation.
  Call("OpenURL", Json::array({"javascript:" + std::string(5000, 'A') + "\n2026/01/01 00:00:00 forged"}));
  SetLogSink(nullptr);
  std::lock_guard g(mu);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("open url refused: javascript:") != l.npos; });
  ASSERT_NE(it, lines.end());
  EXPECT_LT(it->size(), 300u);
  // One trailing newline may belong to the log format, so it is cut off before looking for breaks
  // inside the line.
  const std::string line = it->ends_with('\n') ? it->substr(0, it->size() - 1) : *it;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("forged") != l.npos; }),
            0);
}

TEST_F(AppTest, SkillsSearchAndValidationThroughTheTable) {
  home.Write(".claude/agents/review.md", "---\nname: Reviewer\ndescription: d\n---\nDo a code review now\n");
  home.Write(".claude/agents/empty.md", "");
  Json skills = Call("GetSkills");
  ASSERT_TRUE(skills.is_array());
  EXPECT_EQ(skills.size(), 2u);
  Json found = Call("SearchSkills", Json::array({"Review"}));
  ASSERT_TRUE(found.is_array());
  ASSERT_EQ(found.size(), 2u);  // the frontmatter is text like any other
  EXPECT_EQ(found[0]["line"], 2);
  EXPECT_EQ(found[0]["match"], "Review");
  EXPECT_EQ(found[1]["line"], 5);
  EXPECT_EQ(found[1]["match"], "review");
  EXPECT_EQ(found[1]["content"], "Do a code review now");
  // No hits gives null, while an empty query gives an empty array; callers have to handle both.
  EXPECT_TRUE(Call("SearchSkills", Json::array({"zzz-nowhere"})).is_null());
  EXPECT_EQ(Call("SearchSkills", Json::array({""})), Json::array());
  Json warnings = Call("ValidateSkills");
  ASSERT_TRUE(warnings.is_object());
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[home / ".claude/agents/empty.md"][0]["type"], "empty-file");
  EXPECT_EQ(Call("GetDefaultFilename", Json::array({"amp"})), "skill.md");
  EXPECT_EQ(Call("GetDefaultSubdir", Json::array({"claude-code"})), "");
  EXPECT_EQ(Call("GetKnownTools").size(), 9u);
}

TEST_F(AppTest, TrashAndRestoreAndNewSkillPlacesThroughTheTable) {
  // The value is copied because the pointer from getenv may not survive changes to the
  // environment; afterwards the pointer only tells whether the variable was set. With it unset,
  // the trash falls under the temporary home.
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::unsetenv("XDG_DATA_HOME");
  const std::string file = home.Write(".claude/agents/gone.md", "text");
  Json t = Call("TrashSkill", Json::array({file}));
  EXPECT_EQ(t["trashName"], "gone.md");
  EXPECT_EQ(t["originalPath"], file);
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(Exists(home / ".local/share/Trash/files/gone.md"));
  EXPECT_EQ(Call("RestoreTrashedSkill", Json::array({"gone.md"})), file);
  EXPECT_EQ(*ReadFile(file), "text");
  // The first restore took the entry out of the trash, so a second one has nothing to find and
  // must fail.
  EXPECT_FALSE(table.Call("RestoreTrashedSkill", Json::array({"gone.md"})));
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);

  const std::string proposed = Call("ProposeSkillPath", Json::array({"cursor", "style"})).get<std::string>();
  EXPECT_EQ(proposed, home / ".cursor/rules/style.mdc");
  EXPECT_EQ(Call("IsScannedPath", Json::array({proposed})), true);
  EXPECT_EQ(Call("IsScannedPath", Json::array({home / "style.mdc"})), false);
}

TEST_F(AppTest, RenameSkillThroughTheTableTellsThePage) {
  const std::string file = home.Write(".claude/agents/old.md", "text");
  // Drops the events from startup, so the count below covers the rename alone.
  shell.ClearEvents();
  EXPECT_EQ(Call("RenameSkill", Json::array({file, "new.md"})), home / ".claude/agents/new.md");
  size_t changed = 0;
  for (const auto& e : shell.events()) changed += e.name == "skills-changed";
  EXPECT_EQ(changed, 1u);
  auto refused = table.Call("RenameSkill", Json::array({home / ".claude/agents/new.md", "../x.md"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "name may not contain \"/\": ../x.md");
}

TEST_F(AppTest, SettingsRoundTripThroughTheTable) {
  Json s = Call("GetSettings");
  // Comparing the serialized text pins the key names, their order and the default values together.
  EXPECT_EQ(DumpJson(s),
            R"({"customPaths":{},"theme":"dark","scanOnStartup":true,"runInBackground":false,"lastUpdateCheck":0,"dismissedVersion":"","relays":[],"onlyNamedRelays":false})");
  s["theme"] = "light";
  s["customPaths"] = Json{{"cursor", Json::array({"/p"})}};
  Call("SaveSettings", Json::array({s}));
  EXPECT_EQ(Call("GetSettings"), s);
  EXPECT_FALSE(table.Call("SaveSettings", Json::array({"nope"})));
}

}  // namespace
}  // namespace qb::app
