/*
 * Moves files into a trash directory laid out as files/ plus info/, and restores them by the trash
 * name that the move returned. Tests run in a temporary home, and all but the first unset
 * XDG_DATA_HOME so that the trash lies below that home. The checks look at the files on disk as
 * well as the results, because a file and its info record must appear and vanish together. Failed
 * moves and restores must change nothing.
 */
#include "core/trash.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace qb {
namespace {

using qb::testing::TempHome;

// XDG_DATA_HOME set to `value` (unset for nullptr) while it lives.
class DataHome {
 public:
  explicit DataHome(const char* value) {
    // The value is copied before setenv runs, since the pointer from getenv may not outlive the
    // change. had_ tells a variable set to empty from one not set, so the destructor restores
    // either state.
    if (const char* v = std::getenv("XDG_DATA_HOME")) old_ = v, had_ = true;
    if (value) ::setenv("XDG_DATA_HOME", value, 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  ~DataHome() {
    if (had_) ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Sorted because readdir promises no order. A directory that can't be opened gives an empty list,
// so an emptiness check also passes when the directory was never made.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Trash, DirectoryFollowsDataHome) {
  TempHome home;
  struct Case {
    const char* xdg;
    std::string want;
  } cases[] = {
      {nullptr, home / ".local/share/Trash"},
      {"/srv/data", "/srv/data/Trash"},
      {"relative/data", home / ".local/share/Trash"},  // relative values are ignored
  };
  for (const Case& c : cases) {
    DataHome d(c.xdg);
    EXPECT_EQ(TrashDir(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(Trash, MoveWritesInfoAndRestoreBringsFileBack) {
  TempHome home;
  DataHome d(nullptr);
  const std::string file = home.Write(".claude/agents/my review%.md", "body\n");
  FakeClock clock(0);
  auto t = MoveToTrash(file, clock);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->trash_name, "my review%.md");
  EXPECT_EQ(t->original_path, file);
  EXPECT_FALSE(Exists(file));
  const std::string trash = home / ".local/share/Trash";
  EXPECT_EQ(*ReadFile(trash + "/files/my review%.md"), "body\n");
  auto info = ReadFile(trash + "/info/my review%.md.trashinfo");
  ASSERT_TRUE(info);
  // The path is percent-encoded in the info file but its slashes are kept: the space becomes %20
  // and the percent sign %25. The name within the trash stays as it was.
  EXPECT_NE(info->find("[Trash Info]\nPath=" + home.path() + "/.claude/agents/my%20review%25.md\nDeletionDate="),
            std::string::npos)
      << *info;
  EXPECT_EQ(Names(trash + "/info"), std::vector<std::string>{"my review%.md.trashinfo"});  // no temp left

  // The parent is gone by the time of the restore: it is made again.
  ASSERT_EQ(::rmdir((home / ".claude/agents").c_str()), 0);
  auto back = RestoreFromTrash(t->trash_name);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, file);
  EXPECT_EQ(*ReadFile(file), "body\n");
  EXPECT_TRUE(Names(trash + "/files").empty());
  EXPECT_TRUE(Names(trash + "/info").empty());
}

TEST(Trash, SameNamesGetFreeNamesAndEachRestoresToItsOwnPlace) {
  TempHome home;
  DataHome d(nullptr);
  const std::string a = home.Write(".claude/skills/a/SKILL.md", "A");
  const std::string b = home.Write(".claude/skills/b/SKILL.md", "B");
  // A stray file without its info file blocks its name too.
  home.Write(".local/share/Trash/files/SKILL.2.md", "stray");
  // The first file takes SKILL.md. For the second that name is in use and SKILL.2.md is blocked by
  // the stray, so it becomes SKILL.3.md, with the number placed before the extension.
  auto ta = MoveToTrash(a);
  auto tb = MoveToTrash(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(ta->trash_name, "SKILL.md");
  EXPECT_EQ(tb->trash_name, "SKILL.3.md");
  // Restored in the opposite order to the moves, so each file has to find its way by its own info
  // record.
  ASSERT_TRUE(RestoreFromTrash(tb->trash_name));
  ASSERT_TRUE(RestoreFromTrash(ta->trash_name));
  EXPECT_EQ(*ReadFile(a), "A");
  EXPECT_EQ(*ReadFile(b), "B");
}

TEST(Trash, FailuresLeaveEverythingInPlace) {
  TempHome home;
  DataHome d(nullptr);
  const std::string trash = home / ".local/share/Trash";

  // A move that fails must not leave an info record for a file that never arrived.
  auto missing = MoveToTrash(home / "nothing.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Names(trash + "/info").empty());

  const std::string file = home.Write(".cursor/rules/r.mdc", "old");
  auto t = MoveToTrash(file);
  ASSERT_TRUE(t);
  // A new file now stands at the original path, so the restore has to refuse, keeping both this
  // file and the trashed one.
  home.Write(".cursor/rules/r.mdc", "made since");
  auto r = RestoreFromTrash(t->trash_name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file already exists: " + file);
  EXPECT_EQ(*ReadFile(file), "made since");
  EXPECT_EQ(*ReadFile(trash + "/files/r.mdc"), "old");

  // The first three aren't plain file names and could point at or above the trash's own
  // directories; the last is a proper name that nothing in the trash has.
  for (const char* bad : {"", "..", "../x", "nope.md"}) EXPECT_FALSE(RestoreFromTrash(bad)) << bad;
}

}  // namespace
}  // namespace qb
