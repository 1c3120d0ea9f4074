/*
 * Exercises switching skill files off and on. DisableSkill moves a file into .quillbay/disabled
 * under the tool's name and records it in a JSON store; EnableSkill looks the path up there, moves
 * the kept file back and drops the entry. Much of the testing is about kept files with the same
 * base name, where each entry must get its own content back whatever the order. Some tests write
 * the store by hand to get older or damaged contents. A TempHome must exist first, as all paths
 * lie under it, and a FakeClock fixes the times that go into entries and kept names.
 */
#include "skills/disabled.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/fs.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// The marker lets a test compare "nothing was restored" in the same way as file content.
std::string Read(const std::string& p) { return ReadFile(p).value_or("<missing>"); }

TEST(Disabled, DisableAndEnableRoundTrip) {
  TempHome home;
  FakeClock clock(1700000000);
  std::string path = home.Write(".claude/agents/a.md", "agent a");
  ASSERT_TRUE(DisableSkill(path, "claude-code", clock));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Read(home / ".quillbay/disabled/claude-code/a.md"), "agent a");
  EXPECT_TRUE(IsSkillDisabled(path));
  // The whole path has to match; a longer path that starts with a disabled one is not disabled
  // itself.
  EXPECT_FALSE(IsSkillDisabled(path + "x"));

  auto entries = LoadDisabledStore();
  ASSERT_EQ(entries.size(), 1u);
  // keptName is the file's name inside the tool's folder and ties the entry to its file when two
  // skills share a base name.
  EXPECT_EQ(DumpJson(ToJson(entries[0])),
            R"({"originalPath":")" + path + R"(","tool":"claude-code","disabledAt":1700000000,"keptName":"a.md"})");

  // Again: a successful no-op.
  ASSERT_TRUE(DisableSkill(path, "claude-code", clock));
  // The source is already gone, so success must come from finding the entry; a second rename would
  // fail, as it does for a vanished source.
  EXPECT_EQ(LoadDisabledStore().size(), 1u);

  ASSERT_TRUE(EnableSkill(path));
  EXPECT_EQ(Read(path), "agent a");
  EXPECT_FALSE(IsSkillDisabled(path));
  EXPECT_TRUE(LoadDisabledStore().empty());
  // The store file stays, with an empty list, after its last entry is dropped.
  EXPECT_EQ(Read(DisabledStorePath()), "{\n  \"entries\": []\n}");
}

// Both skills are called SKILL.md: the first keeps the plain name, and the second, finding it
// taken, gets a timestamped one.
TEST(Disabled, SameBaseNameKeepsBothFilesAndEachEntryGetsItsOwn) {
  TempHome home;
  FakeClock clock(1700000000);
  std::string first = home.Write(".claude/skills/one/SKILL.md", "---\nname: One\n---\nfirst");
  std::string second = home.Write(".claude/skills/two/SKILL.md", "second!");
  ASSERT_TRUE(DisableSkill(first, "claude-code", clock));
  ASSERT_TRUE(DisableSkill(second, "claude-code", clock));
  // Uses the FakeClock's time, so it gives the very name DisableSkill chose for the second file.
  std::string stamped = TimestampedName("SKILL.md", 1700000000);
  EXPECT_EQ(Read(home / ".quillbay/disabled/claude-code/SKILL.md"), "---\nname: One\n---\nfirst");
  EXPECT_EQ(Read(Join(home / ".quillbay/disabled/claude-code", stamped)), "second!");

  auto list = ListDisabledSkills();
  ASSERT_EQ(list.size(), 2u);
  // The name comes from the front matter if there is one, otherwise from the file name without its
  // extension. Sizes are in bytes: 4 + 10 + 4 + 5 = 23 for the first file.
  EXPECT_EQ(list[0].name, "One");
  EXPECT_EQ(list[0].size, 23);
  EXPECT_EQ(list[1].name, "SKILL");
  EXPECT_EQ(list[1].size, 7);

  // Enabling the second first must not pick up the first one's file.
  ASSERT_TRUE(EnableSkill(second));
  EXPECT_EQ(Read(second), "second!");
  ASSERT_TRUE(EnableSkill(first));
  EXPECT_EQ(Read(first), "---\nname: One\n---\nfirst");
}

// Eight digits, a hyphen, six digits, a hyphen, then the original name: 24 characters for
// SKILL.md. The digits are checked for being digits, not for their value.
TEST(Disabled, TimestampedNameLayout) {
  std::string n = TimestampedName("SKILL.md", 1700000000);
  ASSERT_EQ(n.size(), 8 + 1 + 6 + 1 + 8u);
  EXPECT_EQ(n[8], '-');
  EXPECT_EQ(n[15], '-');
  EXPECT_EQ(n.substr(16), "SKILL.md");
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) EXPECT_TRUE(isdigit(n[i])) << n;
}

// The plain name and the timestamped name for this second are used up by the first two files, so
// the third needs yet another name instead of replacing one of them.
TEST(Disabled, ThreeSameNamesInOneSecondNeverOverwrite) {
  TempHome home;
  FakeClock clock(1700000000);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(home.Write(".claude/agents/d" + std::to_string(i) + "/x.md", "v" + std::to_string(i)));
    ASSERT_TRUE(DisableSkill(paths.back(), "claude-code", clock));
  }
  // Enabling in reverse shows that an entry is tied to its file and not to the order of disabling.
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(EnableSkill(paths[i]));
    EXPECT_EQ(Read(paths[i]), "v" + std::to_string(i));
  }
}

// Stores written before entries named their kept file.
struct LegacyCase {
  const char* what;
  bool first_kept;        // the plain-named file exists
  int64_t second_offset;  // timestamp of the second's file relative to its disabledAt
  // Which of the two is enabled first; the outcome must be the same either way.
  bool enable_second_first;
};

class LegacyStore : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyStore, EachEntryFindsItsOwnFile) {
  const LegacyCase& c = GetParam();
  TempHome home;
  std::string dir = home / ".quillbay/disabled/claude-code";
  std::string first = home / ".claude/skills/one/SKILL.md";
  std::string second = home / ".claude/skills/two/SKILL.md";
  if (c.first_kept) home.Write(".quillbay/disabled/claude-code/SKILL.md", "first");
  // The stamp may differ from the entry's time: with an offset of -1 the file is stamped for 1999
  // while its entry says 2000, and the two must still be matched.
  home.Write(Join(".quillbay/disabled/claude-code", TimestampedName("SKILL.md", 2000 + c.second_offset)), "second");
  // Neither entry has a keptName, so the files have to be worked out from base name and time.
  home.Write(".quillbay/disabled-skills.json",
             R"({"entries":[{"originalPath":")" + first + R"(","tool":"claude-code","disabledAt":1000},)" +
                 R"({"originalPath":")" + second + R"(","tool":"claude-code","disabledAt":2000}]})");
  // One path per entry, in store order, with an empty string where no file is found.
  auto kept = LocateKeptFiles(LoadDisabledStore());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], Join(dir, TimestampedName("SKILL.md", 2000 + c.second_offset)));
  // With the plain file gone, the first entry must come out empty rather than take the second
  // one's timestamped file.
  EXPECT_EQ(kept[0], c.first_kept ? Join(dir, "SKILL.md") : "");

  // The second skill is enabled either here or after the first, so exactly one of the two
  // conditions holds.
  if (c.enable_second_first) {
    ASSERT_TRUE(EnableSkill(second));
  }
  ASSERT_TRUE(EnableSkill(first));
  if (!c.enable_second_first) {
    ASSERT_TRUE(EnableSkill(second));
  }
  // Enabling an entry whose file is gone still succeeds and drops the entry; it just restores
  // nothing.
  EXPECT_EQ(Read(first), c.first_kept ? "first" : "<missing>");
  EXPECT_EQ(Read(second), "second");
  EXPECT_TRUE(LoadDisabledStore().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LegacyStore,
                         ::testing::Values(LegacyCase{"both", true, 0, false}, LegacyCase{"reversed", true, 0, true},
                                           LegacyCase{"second before", true, -1, true},
                                           LegacyCase{"first deleted", false, 0, false}),
                         [](const auto& info) {
                           std::string s = info.param.what;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "second before" becomes "second_before". The cast is needed
                           // because isalnum is undefined for negative char values.
                           for (char& ch : s) ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return s;
                         });

TEST(Disabled, LegacyPlainNameGoesToTheLatestEntryWithoutAFile) {
  TempHome home;
  // The first entry's file was deleted by hand; the second was kept under the
  // then free plain name.
  std::string first = home / ".claude/agents/x/a.md";
  std::string second = home / ".claude/agents/y/a.md";
  // One file for two entries, and no timestamped name to tell whose it is: the entry from 2000
  // wins over the one from 1000.
  home.Write(".quillbay/disabled/claude-code/a.md", "second");
  home.Write(".quillbay/disabled-skills.json",
             R"({"entries":[{"originalPath":")" + first + R"(","tool":"claude-code","disabledAt":1000},)" +
                 R"({"originalPath":")" + second + R"(","tool":"claude-code","disabledAt":2000}]})");
  // Succeeds without restoring anything; had it taken the file, the second skill's content would
  // land at the first one's path.
  ASSERT_TRUE(EnableSkill(first));
  EXPECT_FALSE(Exists(first));
  ASSERT_TRUE(EnableSkill(second));
  EXPECT_EQ(Read(second), "second");
}

TEST(Disabled, NewEntryNeverTakesAnotherEntrysFile) {
  TempHome home;
  FakeClock clock(5000);
  // An older entry owns the plain name; a new disable must use another name
  // and each must restore its own content.
  std::string old_path = home / ".claude/agents/x/a.md";
  home.Write(".quillbay/disabled/claude-code/a.md", "old");
  // This entry has no keptName either, so its claim on a.md has to be inferred before the new file
  // gets a name.
  home.Write(".quillbay/disabled-skills.json",
             R"({"entries":[{"originalPath":")" + old_path + R"(","tool":"claude-code","disabledAt":1000}]})");
  std::string fresh = home.Write(".claude/agents/y/a.md", "fresh");
  ASSERT_TRUE(DisableSkill(fresh, "claude-code", clock));
  // Enabled while the old file is still in place, so a lookup that fell back to the plain name
  // would bring back "old" here.
  ASSERT_TRUE(EnableSkill(fresh));
  EXPECT_EQ(Read(fresh), "fresh");
  ASSERT_TRUE(EnableSkill(old_path));
  EXPECT_EQ(Read(old_path), "old");
}

TEST(Disabled, AClaimedNameIsNotReusedAfterItsFileWasDeleted) {
  TempHome home;
  FakeClock clock(1700000000);
  std::string first = home.Write(".claude/agents/x/a.md", "first");
  std::string second = home.Write(".claude/agents/y/a.md", "second");
  ASSERT_TRUE(DisableSkill(first, "claude-code", clock));
  // Only the file goes; the entry stays and still claims a.md.
  ASSERT_TRUE(std::filesystem::remove(home / ".quillbay/disabled/claude-code/a.md"));
  clock.Advance(60);
  ASSERT_TRUE(DisableSkill(second, "claude-code", clock));
  // Had the second file taken the free name, enabling the first would move the second's content to
  // the wrong path.
  EXPECT_FALSE(Exists(home / ".quillbay/disabled/claude-code/a.md"));
  ASSERT_TRUE(EnableSkill(first));  // its file is gone: nothing restored
  EXPECT_FALSE(Exists(first));
  ASSERT_TRUE(EnableSkill(second));
  EXPECT_EQ(Read(second), "second");
}

TEST(Disabled, EnableRefusesToReplaceAFileAtTheOriginalPath) {
  TempHome home;
  std::string path = home.Write(".claude/agents/a.md", "disabled one");
  ASSERT_TRUE(DisableSkill(path, "claude-code"));
  home.Write(".claude/agents/a.md", "made later");

  // The refusal changes nothing: the newer file, the kept file and the entry all stay, so the call
  // can be repeated once the path is free.
  Status st = EnableSkill(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "file already exists: " + path);
  EXPECT_EQ(Read(path), "made later");
  EXPECT_EQ(Read(home / ".quillbay/disabled/claude-code/a.md"), "disabled one");
  EXPECT_TRUE(IsSkillDisabled(path));

  // The bulk call reports the same error instead of a count.
  auto all = EnableAllDisabledForTool("claude-code");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "file already exists: " + path);

  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_TRUE(EnableSkill(path));
  EXPECT_EQ(Read(path), "disabled one");
}

TEST(Disabled, EnableRecreatesAMissingParent) {
  TempHome home;
  std::string path = home.Write(".claude/skills/gone/SKILL.md", "s");
  ASSERT_TRUE(DisableSkill(path, "claude-code"));
  // Disabling moved out the folder's only file; remove deletes a directory only when it is empty.
  ASSERT_TRUE(std::filesystem::remove(home / ".claude/skills/gone"));
  ASSERT_TRUE(EnableSkill(path));
  EXPECT_EQ(Read(path), "s");
}

TEST(Disabled, KeptFileDeletedByHandDropsTheEntry) {
  TempHome home;
  std::string path = home.Write(".cursor/rules/.cursorrules", "r");
  ASSERT_TRUE(DisableSkill(path, "cursor"));
  ASSERT_TRUE(std::filesystem::remove(home / ".quillbay/disabled/cursor/.cursorrules"));
  auto list = ListDisabledSkills();
  // An entry is listed even when its kept file is gone, with size 0.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, 0);
  EXPECT_EQ(list[0].name, "");
  // This test uses no FakeClock, so the time is taken from the entry itself. The listed form has
  // name, size and category but leaves out keptName.
  EXPECT_EQ(DumpJson(ToJson(list)), R"([{"originalPath":")" + path +
                                        R"(","tool":"cursor","disabledAt":)" + std::to_string(list[0].disabled_at) +
                                        R"(,"name":"","size":0,"category":"rule"}])");
  ASSERT_TRUE(EnableSkill(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(LoadDisabledStore().empty());
}

TEST(Disabled, EnableOfUnknownPathIsANoOp) {
  TempHome home;
  ASSERT_TRUE(EnableSkill("/nowhere"));
  // With nothing to drop, the store file is not even created.
  EXPECT_FALSE(Exists(DisabledStorePath()));
  EXPECT_EQ(DumpJson(ToJson(ListDisabledSkills())), "[]");
}

TEST(Disabled, VanishedSourceAndBadToolFailWithoutRecording) {
  TempHome home;
  std::string gone = home / ".claude/agents/gone.md";
  Status st = DisableSkill(gone, "claude-code");
  ASSERT_FALSE(st);
  // The message names both ends of the move, so it is the rename that fails, and no entry may be
  // recorded for it.
  EXPECT_EQ(st.error(), "rename " + gone + " " + (home / ".quillbay/disabled/claude-code/gone.md") +
                            ": no such file or directory");
  EXPECT_TRUE(LoadDisabledStore().empty());

  std::string path = home.Write(".claude/agents/a.md", "a");
  // The tool becomes a folder name, so it must be a single real path component: an empty string,
  // dots or a slash would lead to some other folder.
  for (const char* tool : {"", ".", "..", "../../x", "a/b"}) {
    Status bad = DisableSkill(path, tool);
    ASSERT_FALSE(bad) << tool;
    EXPECT_EQ(bad.error(), std::string("invalid tool: ") + tool);
  }
  EXPECT_EQ(Read(path), "a");
  // The last part of these paths is ".." or nothing, which leaves no file name to keep the skill
  // under.
  for (std::string odd : {home.path() + "/.claude/..", std::string("/")})
    EXPECT_FALSE(DisableSkill(odd, "claude-code")) << odd;
  EXPECT_EQ(Read(path), "a");
  EXPECT_TRUE(LoadDisabledStore().empty());
}

TEST(Disabled, FailedSaveMovesTheFileBack) {
  TempHome home;
  std::string path = home.Write(".claude/agents/a.md", "a");
  ASSERT_TRUE(MakeDirs(DisabledStorePath(), 0755));  // a directory where the store belongs
  // The save fails after the file has been moved. Without moving it back, the skill would sit in
  // the kept folder with no entry to restore it from.
  ASSERT_FALSE(DisableSkill(path, "claude-code"));
  EXPECT_EQ(Read(path), "a");
  EXPECT_FALSE(Exists(home / ".quillbay/disabled/claude-code/a.md"));
}

TEST(Disabled, CorruptStoreReadsEmptyAndKeptFilesStay) {
  for (const char* text : {"", "{", "[]", "{\"entries\": null}", "{\"entries\": {}}", "{\"entries\": [1, \"x\"]}"}) {
    TempHome home;
    home.Write(".quillbay/disabled-skills.json", text);
    home.Write(".quillbay/disabled/claude-code/a.md", "kept earlier");
    EXPECT_TRUE(ListDisabledSkills().empty()) << text;
    std::string path = home.Write(".claude/agents/a.md", "new");
    ASSERT_TRUE(DisableSkill(path, "claude-code")) << text;
    // The unreadable store no longer says whose file this is, but the file itself still blocks the
    // name, so the new one is kept under another.
    EXPECT_EQ(Read(home / ".quillbay/disabled/claude-code/a.md"), "kept earlier");
    EXPECT_EQ(LoadDisabledStore().size(), 1u);
    ASSERT_TRUE(EnableSkill(path));
    EXPECT_EQ(Read(path), "new");
  }
  // Entries naming a kept file outside the tool's directory are not followed.
  TempHome home;
  home.Write("secret.md", "outside");
  // From .quillbay/disabled/cursor three steps up lead to the home directory, so the second
  // keptName spells out the path of secret.md.
  home.Write(".quillbay/disabled-skills.json",
             R"({"entries":[{"originalPath":"/x/a.md","tool":"..","disabledAt":1,"keptName":"../../secret.md"},)"
             R"({"originalPath":"/y/b.md","tool":"cursor","disabledAt":1,"keptName":"../../../secret.md"}]})");
  auto kept = LocateKeptFiles(LoadDisabledStore());
  EXPECT_EQ(kept[0], "");
  EXPECT_NE(kept[1], home / "secret.md");
  // Succeeds like other entries without a usable file, and moves nothing.
  ASSERT_TRUE(EnableSkill("/x/a.md"));
  EXPECT_EQ(Read(home / "secret.md"), "outside");
}

TEST(Disabled, ForToolCountsMovesAndSkipsTheDisabled) {
  TempHome home;
  std::string a = home.Write(".claude/agents/a.md", "a");
  std::string b = home.Write(".claude/agents/b.md", "b");
  home.Write(".cursor/rules/r.mdc", "r");

  auto none = DisableSkillsForTool("windsurf", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // No skills for this tool means a count of 0 and no store file written.
  EXPECT_FALSE(Exists(DisabledStorePath()));

  ASSERT_TRUE(DisableSkill(a, "claude-code"));
  auto n = DisableSkillsForTool("claude-code", {});
  ASSERT_TRUE(n) << n.error();
  // Only b is counted, because a was disabled before; the repeated call below finds nothing left
  // and returns 0.
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(IsSkillDisabled(b));
  EXPECT_EQ(*DisableSkillsForTool("claude-code", {}), 0);

  ASSERT_TRUE(std::filesystem::remove(home / ".quillbay/disabled/claude-code/b.md"));
  auto back = EnableAllDisabledForTool("claude-code");
  ASSERT_TRUE(back);
  // The count is of entries cleared, not of files restored: a comes back, b does not.
  EXPECT_EQ(*back, 2);  // the vanished one counts too
  EXPECT_EQ(Read(a), "a");
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(*EnableAllDisabledForTool("claude-code"), 0);
  EXPECT_EQ(Read(home / ".cursor/rules/r.mdc"), "r");
}

TEST(Disabled, ConcurrentDisablesAreAllRecorded) {
  TempHome home;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(home.Write(".claude/agents/s" + std::to_string(i) + ".md", "x"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes paths t and t + 4, so thread 1 does 1 and 5, and no path is disabled by two
      // threads.
      for (int i = t; i < 8; i += 4) EXPECT_TRUE(DisableSkill(paths[i], "claude-code"));
    });
  for (auto& th : threads) th.join();
  // Fewer than 8 would mean that one thread's save had overwritten an entry added by another.
  EXPECT_EQ(LoadDisabledStore().size(), 8u);
}

}  // namespace
}  // namespace qb::skills
