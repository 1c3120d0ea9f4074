// The one writer of user files and the bounded reader: links stay links,
// modes are kept, non-regular files are refused without blocking, new files
// never land on an existing name, leftovers of killed writes go, one log
// call is one line, a deeply nested request is declined.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_read.h"
#include "core/file_names.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "support/temp_home.h"

namespace qb {
namespace {

// Any failed read comes back as "<missing>", so a file's absence can be compared in the same
// EXPECT_EQ as its bytes. The text doesn't say why the read failed.
std::string Slurp(const std::string& p) {
  auto r = ReadFile(p);
  return r ? *r : "<missing>";
}

// One target is written through an absolute link, a relative link and a link to a link. After each
// write the link must still be a link, and the target must hold the new text with its old mode.
TEST(WriteUserFile, LinksStayLinksAndModesAreKept) {
  testing::TempHome home;
  const std::string real_dir = Join(home.path(), "dotfiles");
  const std::string link_dir = Join(home.path(), ".claude");
  ASSERT_TRUE(MakeDirs(real_dir, 0755));
  ASSERT_TRUE(MakeDirs(link_dir, 0755));
  const std::string target = Join(real_dir, "CLAUDE.md");
  // 0600 differs from the 0644 that a new file gets below, so a write that replaced the file
  // without carrying its mode over would show.
  ASSERT_TRUE(WriteFile(target, "old", 0600));
  const std::string abs_link = Join(link_dir, "CLAUDE.md");
  const std::string rel_link = Join(link_dir, "rel.md");
  const std::string chain = Join(link_dir, "chain.md");
  ASSERT_EQ(::symlink(target.c_str(), abs_link.c_str()), 0);
  // A relative link resolves against the directory that holds it, here .claude, and not against
  // the working directory. chain.md adds a second hop: chain.md to rel.md to
  // ../dotfiles/CLAUDE.md.
  ASSERT_EQ(::symlink("../dotfiles/CLAUDE.md", rel_link.c_str()), 0);
  ASSERT_EQ(::symlink("rel.md", chain.c_str()), 0);

  for (const std::string& via : {abs_link, rel_link, chain}) {
    SCOPED_TRACE(via);
    // The text differs for each link, so a write that went nowhere can't pass on the bytes of the
    // round before.
    const std::string text = "new through " + Base(via);
    ASSERT_TRUE(WriteUserFile(via, text));
    struct stat st;
    // lstat describes the link itself, while the stat further down follows it to the target. Both
    // are needed to see that the link survived and the target kept its mode.
    ASSERT_EQ(::lstat(via.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(Slurp(target), text);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // A new file gets the mode asked for; kExact forces it on an existing one.
  const std::string fresh = Join(link_dir, "new.md");
  ASSERT_TRUE(WriteUserFile(fresh, "x"));
  EXPECT_EQ(Stat(fresh)->st_mode & 07777, 0644u);
  // The file already exists with 0644, so finding 0600 afterwards can only come from kExact. With
  // the default rule the mode argument wouldn't touch an existing file.
  ASSERT_TRUE(WriteUserFile(fresh, "y", 0600, ModeRule::kExact));
  EXPECT_EQ(Stat(fresh)->st_mode & 07777, 0600u);
  // Nothing of ours is left beside the files.
  for (const auto& dir : {real_dir, link_dir}) EXPECT_EQ(RemoveStaleTempFiles(dir, std::chrono::seconds(0)), 0);
}

// Three targets that can't be written, each with its own error: a pipe, a directory, and a file
// whose parent directory is absent.
TEST(WriteUserFile, RefusesWhatIsNotARegularFile) {
  testing::TempHome home;
  const std::string fifo = Join(home.path(), "pipe.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Nobody has the pipe open for reading, so a plain blocking open for writing would hang the test
  // here instead of failing it.
  auto r = WriteUserFile(fifo, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not a regular file: " + fifo);
  auto d = WriteUserFile(home.path(), "x");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("is a directory"), std::string::npos) << d.error();
  // The writer doesn't make missing parent directories. The error names the path the caller gave,
  // not that of a temporary file.
  auto missing_dir = WriteUserFile(Join(home.path(), "no/such.md"), "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "open " + Join(home.path(), "no/such.md") + ": no such file or directory");
}

// Two separate temporary homes give one root to stay inside and one place that must not be
// reached. The same call is made through a link to each.
TEST(WriteUserFileWithin, FollowsOnlyLinksThatStayInside) {
  testing::TempHome home;
  testing::TempHome outside;
  const std::string inside_target = Join(home.path(), "real.md");
  ASSERT_TRUE(WriteFile(inside_target, "a", 0644));
  const std::string good = Join(home.path(), "good.md");
  const std::string bad = Join(home.path(), "bad.md");
  const std::string outside_target = Join(outside.path(), "victim.md");
  ASSERT_EQ(::symlink(inside_target.c_str(), good.c_str()), 0);
  // victim.md is never created, so this link dangles. The refusal has to come from where the link
  // leads, and the Exists check at the end shows that nothing was made there.
  ASSERT_EQ(::symlink(outside_target.c_str(), bad.c_str()), 0);
  EXPECT_TRUE(WriteUserFileWithin(home.path(), good, "b"));
  EXPECT_EQ(Slurp(inside_target), "b");
  auto r = WriteUserFileWithin(home.path(), bad, "evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "link leads outside " + home.path() + ": " + bad);
  EXPECT_FALSE(Exists(outside_target));
}

// A name counts as taken both when a file holds it and when a link to nothing holds it. In either
// case the call fails, sets `existed` and leaves what is there alone.
TEST(CreateUserFile, NeverLandsOnAnExistingName) {
  testing::TempHome home;
  testing::TempHome outside;
  const std::string outside_target = Join(outside.path(), "not-yet.md");
  struct Case {
    const char* name;
    std::string setup;  // "file", "dangling", "none"
  };
  const Case cases[] = {{"taken.md", "file"}, {"dangling.md", "dangling"}, {"free.md", "none"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Join(home.path(), c.name);
    if (c.setup == "file") {
      ASSERT_TRUE(WriteFile(p, "keep", 0644));
    }
    if (c.setup == "dangling") {
      // A check that follows links would find nothing at the far end and take the name as free.
      // Creating through it would then put a file in the other home.
      ASSERT_EQ(::symlink(outside_target.c_str(), p.c_str()), 0);
    }
    // Reset for each case, so the two taken names prove that the call sets it, and the free name
    // that it isn't set on success.
    bool existed = false;
    auto r = CreateUserFile(p, "new", 0644, &existed);
    if (c.setup == "none") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(Slurp(p), "new");
      EXPECT_FALSE(existed);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "file already exists: " + p);
      EXPECT_TRUE(existed);
    }
  }
  EXPECT_EQ(Slurp(Join(home.path(), "taken.md")), "keep");
  EXPECT_FALSE(Exists(outside_target)) << "wrote through a dangling link";
  EXPECT_EQ(RemoveStaleTempFiles(home.path(), std::chrono::seconds(0)), 0);
}

// A batch staged and committed together: until the rename every target holds
// its old bytes; a step that fails leaves that file's old bytes (or no file)
// and no temporary file, and the others their new bytes.
TEST(CommitStagedWrites, EachFileEndsOldOrNew) {
  // The third and fourth rows show the fallback. When the shared sync fails, each file is synced
  // alone and all three can still be committed; if file 1's own sync fails as well, only file 1
  // keeps its old bytes.
  struct Case {
    const char* name;
    size_t batch;
    // The steps made to fail, as step and index. For kSync an index equal to the batch size means
    // the sync shared by the batch: with three files {kSync, 3} is the shared one and {kSync, 1}
    // is that of the second file.
    std::set<std::pair<CommitStep, size_t>> fail;
    // Indexes of the files whose commit must report failure. For the new file of a batch, keeping
    // the old state means that it still doesn't exist.
    std::set<size_t> kept_old;
  } cases[] = {
      {"lone", 1, {}, {}},
      {"batch", 3, {}, {}},
      {"batch sync fails, per-file syncs do", 3, {{CommitStep::kSync, 3}}, {}},
      {"batch sync and one file's sync fail", 3, {{CommitStep::kSync, 3}, {CommitStep::kSync, 1}}, {1}},
      {"lone sync fails", 1, {{CommitStep::kSync, 0}}, {0}},
      {"one rename fails", 3, {{CommitStep::kRename, 2}}, {2}},
      {"stopped between sync and renames", 3,
       {{CommitStep::kRename, 0}, {CommitStep::kRename, 1}, {CommitStep::kRename, 2}}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const std::string dir = Join(home.path(), "d");
    ASSERT_TRUE(MakeDirs(Join(dir, "sub"), 0755));
    std::vector<std::string> paths;
    std::vector<StagedWrite> writes;
    // With a batch of 3, f0 and f1 exist in d with mode 0600, and f2 is new in d/sub. A lone write
    // is always to an existing file.
    for (size_t i = 0; i < c.batch; ++i) {
      // The last of a batch is new and in another directory.
      const bool fresh = c.batch > 1 && i + 1 == c.batch;
      paths.push_back(Join(fresh ? Join(dir, "sub") : dir, "f" + std::to_string(i)));
      if (!fresh) {
        ASSERT_TRUE(WriteFile(paths[i], "old " + std::to_string(i), 0600));
      }
      auto w = StageUserFileWithin(home.path(), paths[i], "new " + std::to_string(i));
      ASSERT_TRUE(w) << w.error();
      writes.push_back(*w);
      // Staging puts the new bytes in a temporary file only, so the target must still read as
      // before, or still be absent.
      EXPECT_EQ(Slurp(paths[i]), fresh ? "<missing>" : "old " + std::to_string(i));
    }
    // The callback is asked about a step and an index, and returning true makes that step fail.
    // Results line up with `writes` by index, so one file's failure doesn't hide the outcome of
    // the others.
    auto done = CommitStagedWrites(writes, [&](CommitStep s, size_t i) { return c.fail.contains({s, i}); });
    ASSERT_EQ(done.size(), c.batch);
    for (size_t i = 0; i < c.batch; ++i) {
      SCOPED_TRACE(i);
      const bool fresh = c.batch > 1 && i + 1 == c.batch;
      if (c.kept_old.contains(i)) {
        EXPECT_FALSE(done[i]);
        EXPECT_EQ(Slurp(paths[i]), fresh ? "<missing>" : "old " + std::to_string(i));
      } else {
        EXPECT_TRUE(done[i]) << done[i].error();
        EXPECT_EQ(Slurp(paths[i]), "new " + std::to_string(i));
        // An existing file keeps its mode.
        EXPECT_EQ(Stat(paths[i])->st_mode & 07777, fresh ? 0644u : 0600u);
      }
    }
    // An age of zero makes every leftover old enough to be swept, so a count of 0 means that none
    // was there. Both directories are looked at because the targets are spread over them.
    for (const auto& d : {dir, Join(dir, "sub")}) EXPECT_EQ(RemoveStaleTempFiles(d, std::chrono::seconds(0)), 0);
  }
}

// A staged write never committed (a crash before the sync) leaves the old
// bytes; its temporary file is a leftover the sweep knows.
TEST(CommitStagedWrites, DiscardedStageLeavesOldBytes) {
  testing::TempHome home;
  const std::string p = Join(home.path(), "f");
  ASSERT_TRUE(WriteFile(p, "old", 0644));
  auto w = StageUserFileWithin(home.path(), p, "new");
  ASSERT_TRUE(w);
  // The staged name has to fit the pattern RemoveStaleTempFiles looks for, or a process killed
  // before the commit would leave a file that no sweep removes.
  EXPECT_TRUE(IsTempFileName(Base(w->temp)));
  EXPECT_EQ(Slurp(w->temp), "new");
  // Discarding deletes the temporary file itself, which is why the sweep with age zero below has
  // nothing left to count.
  DiscardStagedWrite(*w);
  EXPECT_EQ(Slurp(p), "old");
  EXPECT_EQ(RemoveStaleTempFiles(home.path(), std::chrono::seconds(0)), 0);
  // Links leading outside the root are refused at staging, as for WriteUserFileWithin.
  testing::TempHome outside;
  const std::string victim = Join(outside.path(), "victim.md");
  const std::string link = Join(home.path(), "link");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto r = StageUserFileWithin(home.path(), link, "evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "link leads outside " + home.path() + ": " + link);
  // The refusal comes before any bytes are staged beside the link's target.
  EXPECT_EQ(RemoveStaleTempFiles(outside.path(), std::chrono::seconds(0)), 0);
}

// Each row pairs a path and its options with the content or the error expected. The kind of file
// is judged after following links, unless no_follow is set.
TEST(ReadUserFile, OnlyRegularFilesWithinTheBound) {
  testing::TempHome home;
  const std::string fifo = Join(home.path(), "fifo.md");
  const std::string zero = Join(home.path(), "zero.md");
  const std::string big = Join(home.path(), "big.md");
  const std::string file = Join(home.path(), "file.md");
  const std::string link = Join(home.path(), "link.md");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Reading /dev/zero never reaches an end, so a reader that followed this link without checking
  // the kind of file would go on until its size bound.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  // 101 bytes is one over the bound of 100 in one row and exactly the bound in the next, which
  // shows that the limit itself is still allowed.
  ASSERT_TRUE(WriteFile(big, std::string(101, 'x'), 0644));
  ASSERT_TRUE(WriteFile(file, "hello", 0644));
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    ReadOptions opts;
    std::string want;  // content, or the error
    bool ok;
  };
  const Case cases[] = {
      {fifo, {}, "not a regular file: " + fifo, false},
      {zero, {}, "not a regular file: " + zero, false},
      {big, {.max_bytes = 100}, "file too large: " + big + " (over 100 bytes)", false},
      {big, {.max_bytes = 101}, std::string(101, 'x'), true},
      {link, {}, "hello", true},
      {link, {.no_follow = true}, "not a regular file: " + link, false},
  };
  for (const Case& c : cases) {
    auto r = ReadUserFile(c.path, c.opts);
    ASSERT_EQ(bool(r), c.ok) << c.path;
    EXPECT_EQ(r ? r->data : r.error(), c.want);
  }
}

// A version is computed from the file's stat data and its bytes together. It must be stable while
// the file is untouched and differ after a write.
TEST(FileVersion, ChangesWithTheBytes) {
  testing::TempHome home;
  const std::string p = Join(home.path(), "v.md");
  // "one" and "two" have the same length, so the size alone couldn't tell the two versions apart.
  ASSERT_TRUE(WriteUserFile(p, "one"));
  auto a = ReadUserFile(p);
  ASSERT_TRUE(a);
  auto again = ReadUserFile(p);
  EXPECT_EQ(FileVersion(a->st, a->data), FileVersion(again->st, again->data));
  struct stat written;
  // `written` receives the stat data of the file as the writer left it, so a caller can work out
  // the new version without reading the file back.
  ASSERT_TRUE(WriteUserFile(p, "two", 0644, ModeRule::kKeep, &written));
  auto b = ReadUserFile(p);
  EXPECT_NE(FileVersion(a->st, a->data), FileVersion(b->st, b->data));
  EXPECT_EQ(FileVersion(written, "two"), FileVersion(b->st, b->data)) << "the writer's version is the file's";
}

TEST(RemoveStaleTempFiles, OnlyOldFilesOfOurPattern) {
  testing::TempHome home;
  const std::string dir = home.path();
  const std::vector<std::pair<std::string, bool>> files = {
      {".CLAUDE.md.tmp-0123abcd", true},   // old, ours: goes
      {".settings.json.tmp-deadbeef", true},
      {"notes.tmp-0123abcd", false},       // no leading dot
      {".x.tmp-0123abcz", false},          // not hex
      {".x.tmp-0123abc", false},           // too short
  };
  // Access and modification time, both two minutes back. The files have only just been made, so
  // without this the default age limit would spare them all.
  struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  for (const auto& [name, gone] : files) {
    const std::string p = Join(dir, name);
    ASSERT_TRUE(WriteFile(p, "x", 0644));
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  // This name fits the pattern fully; only its age keeps it from being swept, as with a write
  // still in progress.
  const std::string fresh = Join(dir, ".fresh.md.tmp-00000000");
  ASSERT_TRUE(WriteFile(fresh, "x", 0644));
  EXPECT_EQ(RemoveStaleTempFiles(dir), 2);
  for (const auto& [name, gone] : files) EXPECT_EQ(Exists(Join(dir, name)), !gone) << name;
  EXPECT_TRUE(Exists(fresh)) << "a write still running lost its file";
}

// The sink is a plain function and can't carry state, so the test's vector is reached through this
// pointer. It must be set for as long as Capture is installed.
std::vector<std::string>* g_lines = nullptr;
void Capture(std::string_view line) { g_lines->emplace_back(line); }

TEST(LogLine, OneCallIsOneLine) {
  std::vector<std::string> lines;
  g_lines = &lines;
  SetLogSink(Capture);
  // The argument holds a line break followed by what looks like a dated entry, a carriage return
  // and a terminal escape sequence. All of them must come out as visible text within the one line.
  Logf("team-sync: synced {} (v{})", "a\n2026/01/01 00:00:00 forged\r\x1b[2J", 3);
  LogLine("ends with newline\n");
  // The sink is removed before the first ASSERT, which may leave the test early. Otherwise a later
  // log call would write through a pointer to a vector that is gone.
  SetLogSink(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    // find gives the first line break, so finding it at the last position proves there is exactly
    // one. It also shows that a newline given by the caller isn't doubled.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
  EXPECT_NE(lines[0].find("a\\n2026/01/01 00:00:00 forged\\r\\x1b[2J (v3)"), std::string::npos) << lines[0];
  // The length of 4 is needed because the literal contains a NUL, which would otherwise end the
  // string after "a". The backslash is doubled so that escaped output can't be confused with text
  // that already had a backslash.
  EXPECT_EQ(EscapeForLog(std::string("a\0b\\", 4)), "a\\x00b\\\\");
}

TEST(FileNames, ControlCharactersRefusedInNewNames) {
  EXPECT_TRUE(CheckNewFileName("/h/.claude/agents/ok name.md"));
  EXPECT_TRUE(CheckPathText("/h/odd\nname.md")) << "existing odd names stay usable";
  // The explicit length 9 keeps the bytes after the NUL. The expected errors show the names
  // escaped, so a message never carries the raw control character.
  const std::pair<std::string, std::string> bad[] = {
      {std::string("/h/a\0b.md", 9), "invalid path (NUL byte): /h/a\\x00b.md"},
      {"/h/a\nb.md", "invalid file name (control character): /h/a\\nb.md"},
      {"/h/a\x1b.md", "invalid file name (control character): /h/a\\x1b.md"},
  };
  for (const auto& [name, err] : bad) {
    auto r = CheckNewFileName(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err);
  }
}

TEST(ParseRequestJson, DeepNestingIsDeclinedNotBuilt) {
  // The brackets are balanced, so depth is the only thing wrong with the request. Building such a
  // value, or freeing it, by recursion could exhaust the stack.
  const size_t depth = 100000;
  std::string deep = R"({"id":7,"method":"GetSkills","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  bool too_deep = false;
  Json j = ParseRequestJson(deep, too_deep);
  EXPECT_TRUE(too_deep);
  // What comes back is still an object with the id and method, so the caller can answer the
  // request it declines.
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["method"], "GetSkills");
  // At the bound itself a request still parses.
  std::string ok = R"({"args":)" + std::string(kMaxRequestDepth - 1, '[') + std::string(kMaxRequestDepth - 1, ']') + "}";
  // The surrounding object is one level itself, so kMaxRequestDepth - 1 arrays reach the bound
  // exactly. too_deep is still true from the first call, so this call has to clear it.
  j = ParseRequestJson(ok, too_deep);
  EXPECT_FALSE(too_deep);
  EXPECT_TRUE(j.is_object());
}

}  // namespace
}  // namespace qb
