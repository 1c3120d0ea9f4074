/*
 * Checks which files a skill scan lists, what their records hold and how they turn into JSON. A
 * test creates a TempHome first, since Scan takes no home argument yet finds files beneath it,
 * then writes files and links there and passes further directories to search as a list. Results
 * are looked up by path with Find or compared whole through Paths, which sorts them. Later tests
 * cover conflict copies and check that WouldScan predicts what Scan finds.
 */
#include "skills/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/bounded_read.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// Sets access and modification time alike, in whole seconds. By default a symlink is followed and
// its target changed; with nofollow the link's own times change. A failed ASSERT here returns from
// this helper, not from the calling test.
void SetMtime(const std::string& path, int64_t secs, bool nofollow = false) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, nofollow ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

// Creates the link's parent directories first. The target text is stored unchecked, so it may be
// missing or relative; an existing file at the link path fails the assertion.
void Symlink(const std::string& target, const std::string& link) {
  ASSERT_TRUE(MakeDirs(Dir(link), 0755));
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// The result points into the caller's vector, so the list must outlive it and not be resized
// meanwhile. Passing a temporary list would leave it dangling.
const Skill* Find(const std::vector<Skill>& list, const std::string& path) {
  for (const Skill& s : list)
    if (s.path == path) return &s;
  return nullptr;
}

// Sorting makes comparisons independent of scan order, while duplicates stay in, so a file listed
// twice still fails an equality check.
std::vector<std::string> Paths(const std::vector<Skill>& list) {
  std::vector<std::string> out;
  for (const Skill& s : list) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Scan, EmptyHomeGivesEmptyListAndNullJson) {
  TempHome home;
  auto list = Scan({});
  EXPECT_TRUE(list.empty());
  // An empty list encodes as JSON null, not as an empty array.
  EXPECT_TRUE(ToJson(list).is_null());
  // Neither path is created here, so this covers extra directories that do not exist: they add
  // nothing and raise no error.
  EXPECT_TRUE(Scan({home / "missing", home / "file"}).empty());
}

TEST(Scan, FixedFilesAndAgentRecordFields) {
  TempHome home;
  std::string claude = home.Write(".claude/CLAUDE.md", "# Global\n");
  std::string agent = home.Write(".claude/agents/code-review.md", "Review code.\n");
  std::string named = home.Write(".claude/agents/other.md", "---\nname: Reviewer\ndescription: d\n---\nx");
  // The four accepted files get times 500, 1000, 2000 and 3000, all distinct, so newest-first
  // order has one right answer and does not hang on how fast the files were written.
  SetMtime(home.Write(".codex/config.toml", "model = 1\n"), 500);
  home.Write(".claude/agents/notes.txt", "not accepted");
  SetMtime(claude, 1000);
  SetMtime(agent, 3000);
  SetMtime(named, 2000);

  auto list = Scan({});
  // Four, not five: notes.txt sits in the agents directory but its ending is not accepted there.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, agent);  // newest first
  EXPECT_EQ(list[1].path, named);

  const Skill* a = Find(list, agent);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "code-review");
  EXPECT_EQ(a->tool, "claude-code");
  EXPECT_EQ(a->category, "agent");
  EXPECT_EQ(a->tools, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(a->content, "Review code.\n");
  // The size counts bytes, newline included: "Review code." is 12 and the newline makes 13.
  EXPECT_EQ(a->size, 13);
  EXPECT_EQ(a->modified, 3000);
  EXPECT_EQ(a->real_path, RealPathOr(agent));
  // A single-file agent has no folder of its own, so the directory is empty and the auxiliary list
  // is absent rather than empty.
  EXPECT_EQ(a->directory, "");
  EXPECT_FALSE(a->auxiliary_files.has_value());
  // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(list[0].id, list[1].id);

  const Skill* n = Find(list, named);
  ASSERT_NE(n, nullptr);
  // A name in the frontmatter wins over the file stem, which would have given "other". The agent
  // above has no frontmatter and falls back to its stem.
  EXPECT_EQ(n->name, "Reviewer");
  EXPECT_EQ(n->frontmatter.at("description"), "d");

  const Skill* c = Find(list, home / ".codex/config.toml");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tool, "codex");
  EXPECT_EQ(c->name, "config");

  Json j = ToJson(*a);
  std::vector<std::string> keys;
  // Collecting keys by iteration tests their order too. The expected order is not alphabetical, so
  // it depends on Json keeping insertion order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The record's keys in order, then the version a save can name.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "realPath", "tool", "tools", "category", "content",
                                            "frontmatter", "modified", "size", "directory", "auxiliaryFiles",
                                            "version"}));
  // The version is recomputed from a fresh Stat and the scanned content, so the two agree only
  // while the file stays untouched after the scan.
  EXPECT_EQ(j["version"], FileVersion(*Stat(a->path), a->content));
  EXPECT_TRUE(j["frontmatter"].is_object());
  // With nothing to list the key is still written, with a null value; readers can rely on it being
  // present.
  EXPECT_TRUE(j["auxiliaryFiles"].is_null());
}

TEST(Scan, FixedFileThatIsADirectoryOrLinkedIsHandled) {
  TempHome home;
  ASSERT_TRUE(MakeDirs(home / ".claude/CLAUDE.md", 0755));  // a directory: skipped
  // The target lies outside the scanned places, so it can be listed only through the link, and
  // under the link's path.
  std::string target = home.Write("elsewhere/gem.md", "gem");
  Symlink(target, home / ".gemini/GEMINI.md");
  SetMtime(target, 4242);
  auto list = Scan({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, home / ".gemini/GEMINI.md");
  EXPECT_EQ(list[0].real_path, RealPathOr(target));
  EXPECT_EQ(list[0].modified, 4242);  // fixed files take the target's metadata
  EXPECT_EQ(list[0].size, 3);
}

TEST(Scan, DepthLimitNineSlashesFoundTenNot) {
  TempHome home;
  std::string e = home / "extra";
  // Depth is counted in slashes of the path below the root: "1/2/3/4/5/6/7/8/9/CLAUDE.md" has nine
  // and is found, while one more directory makes ten and is not.
  std::string nine = home.Write("extra/1/2/3/4/5/6/7/8/9/CLAUDE.md", "nine");
  home.Write("extra/1/2/3/4/5/6/7/8/9/10/CLAUDE.md", "ten");
  EXPECT_EQ(Paths(Scan({e})), std::vector<std::string>{nine});
}

TEST(Scan, SkippedDirectoryNamesIncludingTheRoot) {
  TempHome home;
  home.Write("extra/node_modules/CLAUDE.md", "x");
  home.Write("extra/.git/CLAUDE.md", "x");
  home.Write("extra/a/dist/CLAUDE.md", "x");
  std::string kept = home.Write("extra/Build/CLAUDE.md", "case-sensitive names");
  home.Write("build/CLAUDE.md", "x");
  home.Write("node_modules/AGENTS.md", "x");
  // Skipped names apply to the roots themselves, not just to directories met below them. The
  // trailing slash in "build/" must not hide the name from that check.
  EXPECT_EQ(Paths(Scan({home / "extra", home / "build", home / "node_modules", home / "build/"})),
            std::vector<std::string>{kept});
}

TEST(Scan, AcceptanceRulesAndReadmeExclusion) {
  TempHome home;
  // All of these sit under one extra directory, so the rules must match on the tool folder
  // anywhere in the path, not just directly under the home directory.
  const std::vector<std::string> yes = {
      home.Write("p/.cursor/rules/a.mdc", "x"),     home.Write("p/.kiro/agents/a.json", "{}"),
      home.Write("p/.codex/agents/a.toml", "x"),    home.Write("p/.github/agents/a.md", "x"),
      home.Write("p/.amp/skills/deep/a.md", "x"),   home.Write("p/.gemini/agents/a.md", "x"),
      home.Write("p/sub/AGENTS.md", "x"),           home.Write("p/.kiro/steering/a.md", "x"),
      home.Write("p/.claude/commands/a.md", "x"),   home.Write("p/.claude/plugins/a/b.md", "x"),
      home.Write("p/.claude/skills/s/skill.md", "x"),
  };
  // README is excluded whatever its letter case, even in a directory where other .md files are
  // accepted.
  home.Write("p/.claude/agents/README.md", "x");
  home.Write("p/.claude/agents/ReadMe.MD", "x");
  home.Write("p/.claude/skills/s/notes.md", "x");  // accepted by no rule
  home.Write("p/.cursor/rules/a.md", "x");
  home.Write("p/.github/copilot-instructions.txt", "x");
  // This name alone is not enough to be accepted in an arbitrary directory.
  home.Write("p/settings.json", "{}");
  // The file is empty, which does not keep it from being listed.
  home.Write("p/.github/copilot-instructions.md", "");  // accepted by name but nowhere else: copilot
  std::vector<std::string> want = yes;
  want.push_back(home / "p/.github/copilot-instructions.md");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Paths(Scan({home / "p"})), want);
}

TEST(Scan, SymlinkMergeAppendsToolsAndKeepsFirstRecord) {
  TempHome home;
  std::string agent = home.Write(".claude/agents/x.md", "shared");
  // The link must end in .mdc: a .md file in the cursor rules directory is not accepted, and then
  // there would be nothing to merge.
  Symlink(agent, home / ".cursor/rules/x.mdc");
  auto list = Scan({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, agent);
  EXPECT_EQ(list[0].tool, "claude-code");
  EXPECT_EQ(list[0].category, "agent");
  // Both paths resolve to one real file, so they share a record. The first path met sets path,
  // tool and category; the later one just adds its tool.
  EXPECT_EQ(list[0].tools, (std::vector<std::string>{"claude-code", "cursor"}));
}

TEST(Scan, MergeKeepsLexicalWalkOrderWithinARoot) {
  TempHome home;
  std::string real = home.Write(".claude/agents/b/real.md", "x");
  // "a/..." comes before "b/real.md" and "c.md" after it, in byte order.
  Symlink(real, home / ".claude/agents/c.md");
  Symlink(real, home / ".claude/agents/a/link.md");
  auto list = Scan({});
  ASSERT_EQ(list.size(), 1u);
  // The first path in walk order names the record, even though it is a link and the real file lies
  // in the same root.
  EXPECT_EQ(list[0].path, home / ".claude/agents/a/link.md");
  Symlink(real, home / ".claude/agents/A.md");  // "A" sorts before "a"
  // The earlier list is a snapshot, so a new scan is needed to see the added link.
  list = Scan({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, home / ".claude/agents/A.md");
  EXPECT_EQ(list[0].real_path, RealPathOr(real));
}

TEST(Scan, WalkedSymlinkTakesTheLinksOwnMetadata) {
  TempHome home;
  std::string target = home.Write("store/r.mdc", std::string(100, 'x'));
  std::string link = home / "p/.cursor/rules/r.mdc";
  Symlink(target, link);
  // This has to follow the link's creation, and nofollow is essential: without it the target's
  // time would change and the check for 777 would fail.
  SetMtime(link, 777, /*nofollow=*/true);
  auto list = Scan({home / "p"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].content.size(), 100u);
  // A symlink's own size is the length of the target path it stores, so size and content length
  // differ here: content holds the target's 100 bytes.
  EXPECT_EQ(list[0].size, static_cast<int64_t>(target.size()));  // the link's own size
  EXPECT_EQ(list[0].modified, 777);
  EXPECT_EQ(list[0].real_path, RealPathOr(target));
}

TEST(Scan, ExtraDirEqualToOrContainingARootAddsNoDuplicate) {
  TempHome home;
  std::string agent = home.Write(".claude/agents/x.md", "x");
  // The file is reachable through the built-in agents root, the same root given twice with and
  // without a trailing slash, and the home directory above it. All of these must collapse into one
  // record.
  auto list = Scan({home / ".claude/agents", home / ".claude/agents/", home.path()});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, agent);
}

// An extra directory that holds a fixed file, though no root lies inside
// another: the file is listed once.
TEST(Scan, ExtraDirHoldingAFixedFileAddsNoDuplicate) {
  TempHome home;
  std::string settings = home.Write(".config/amp/settings.json", "{}");
  auto list = Scan({home / ".config/amp"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, settings);
}

// A root that is itself a link is not followed, unlike links to files found inside a root. The
// file here would be listed if the agents directory were real.
TEST(Scan, RootThatIsASymlinkYieldsNothing) {
  TempHome home;
  home.Write("real-agents/x.md", "x");
  ASSERT_TRUE(MakeDirs(home / ".claude", 0755));
  Symlink(home / "real-agents", home / ".claude/agents");
  EXPECT_TRUE(Scan({}).empty());
}

TEST(Scan, FolderSkillWithAuxiliaryFiles) {
  TempHome home;
  std::string skill = home.Write(".claude/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
  home.Write(".claude/skills/pdf/scripts/run.sh", "#!/bin/sh\n");
  home.Write(".claude/skills/pdf/README.md", "x");
  home.Write(".claude/skills/pdf/.DS_Store", "x");
  home.Write(".claude/skills/pdf/Thumbs.db", "x");
  home.Write(".claude/skills/pdf/node_modules/x.js", "x");
  home.Write(".claude/skills/pdf/ref/guide.MD", "x");
  // A SKILL.md is never an auxiliary file, neither the folder's own nor a nested one, but the
  // other files beside the nested one still count for the outer skill.
  home.Write(".claude/skills/pdf/nested/SKILL.md", "nested");
  home.Write(".claude/skills/pdf/nested/data.bin", "x");
  // The limit here is eight slashes in the path relative to the skill folder, so ok.py is kept and
  // no.py, one directory deeper, is dropped.
  home.Write(".claude/skills/pdf/1/2/3/4/5/6/7/8/ok.py", "x");    // 8 "/" in relPath
  home.Write(".claude/skills/pdf/1/2/3/4/5/6/7/8/9/no.py", "x");  // 9
  auto list = Scan({});
  const Skill* s = Find(list, skill);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->directory, home / ".claude/skills/pdf");
  ASSERT_TRUE(s->auxiliary_files.has_value());
  std::vector<std::string> got;
  for (const AuxFile& a : *s->auxiliary_files) got.push_back(a.rel_path + "=" + a.type);
  // Entries are sorted by relative path, which the checks on index 3 below rely on. The README,
  // the desktop metadata files and node_modules are absent, and the upper-case .MD still counts as
  // markdown.
  EXPECT_EQ(got, (std::vector<std::string>{"1/2/3/4/5/6/7/8/ok.py=code", "nested/data.bin=other",
                                           "ref/guide.MD=markdown", "scripts/run.sh=script"}));
  EXPECT_EQ((*s->auxiliary_files)[3].path, home / ".claude/skills/pdf/scripts/run.sh");

  // data.bin belongs to both skills: as "nested/data.bin" for the outer one and, relative to its
  // own folder, as "data.bin" here.
  const Skill* nested = Find(list, home / ".claude/skills/pdf/nested/SKILL.md");
  ASSERT_NE(nested, nullptr);
  ASSERT_TRUE(nested->auxiliary_files.has_value());
  ASSERT_EQ(nested->auxiliary_files->size(), 1u);
  EXPECT_EQ((*nested->auxiliary_files)[0].rel_path, "data.bin");

  Json j = ToJson(*s);
  // The home path is pasted in unescaped, so this comparison assumes it holds no character that
  // JSON must escape.
  EXPECT_EQ(DumpJson(j["auxiliaryFiles"][3]),
            R"({"path":")" + home.path() + R"(/.claude/skills/pdf/scripts/run.sh","relPath":"scripts/run.sh","type":"script"})");

  // Search and validation leave the other files unlisted; all else is the same.
  auto bare = Scan({}, nullptr, false);
  ASSERT_EQ(bare.size(), list.size());
  for (Skill& b : bare) {
    const Skill* full = Find(list, b.path);
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(b.auxiliary_files.has_value()) << b.path;
    // The auxiliary list and the id are the two fields allowed to differ between the scans.
    // Copying them over lets one comparison of the JSON cover every other field.
    b.auxiliary_files = full->auxiliary_files;
    b.id = full->id;
    EXPECT_EQ(ToJson(b), ToJson(*full));
  }
}

TEST(Scan, FolderSkillAloneHasNullAuxAndLowerCaseIsNoFolderSkill) {
  TempHome home;
  std::string alone = home.Write(".claude/skills/a/SKILL.md", "x");
  home.Write(".claude/skills/a/README.md", "x");
  std::string lower = home.Write(".claude/skills/b/skill.md", "x");
  home.Write(".claude/skills/b/run.sh", "x");
  auto list = Scan({});
  ASSERT_EQ(list.size(), 2u);
  const Skill* a = Find(list, alone);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->directory, home / ".claude/skills/a");
  // The README is not counted, so nothing is left and the optional is empty instead of holding an
  // empty vector.
  EXPECT_FALSE(a->auxiliary_files.has_value());
  const Skill* b = Find(list, lower);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->tool, "claude-code");
  EXPECT_EQ(b->category, "skill");
  // Lower-case skill.md is accepted as a skill but does not make its folder a folder skill, so
  // run.sh is not collected.
  EXPECT_EQ(b->directory, "");
  EXPECT_FALSE(b->auxiliary_files.has_value());
}

TEST(Scan, BrokenLoopingAndDirectoryLinksAreDropped) {
  TempHome home;
  std::string ok = home.Write(".claude/agents/ok.md", "x");
  Symlink(home / "nowhere.md", home / ".claude/agents/broken.md");
  // The relative target makes the link point at itself inside the agents directory, so resolving
  // it fails with a loop error rather than a missing file.
  Symlink("loop.md", home / ".claude/agents/loop.md");
  ASSERT_TRUE(MakeDirs(home / "adir", 0755));
  Symlink(home / "adir", home / ".claude/agents/dir.md");
  // A real directory whose name ends in .md must not be taken for a file either.
  ASSERT_TRUE(MakeDirs(home / ".claude/agents/realdir.md", 0755));
  EXPECT_EQ(Paths(Scan({})), std::vector<std::string>{ok});
}

TEST(Scan, FifoIsDroppedWithoutBlocking) {
  TempHome home;
  ASSERT_TRUE(MakeDirs(home / "p", 0755));
  // Opening a FIFO for reading normally waits for a writer, so a scanner that did so would hang
  // this test rather than fail it. The FIFO is met twice: directly in the extra directory and
  // through a link in the agents root.
  ASSERT_EQ(::mkfifo((home / "p/CLAUDE.md").c_str(), 0644), 0);
  Symlink(home / "p/CLAUDE.md", home / ".claude/agents/fifo.md");
  EXPECT_TRUE(Scan({home / "p"}).empty());
}

// Files are read to their end whatever fstat says: exactly at their size,
// and a file that reports no size at all (as /proc files do) whole.
TEST(Scan, FilesAreReadWholeWhateverTheirReportedSize) {
  TempHome home;
  const std::string exact(65536, 'e');
  home.Write(".claude/agents/exact.md", exact);
  home.Write(".claude/agents/empty.md", "");
  // Files under /proc report size 0 yet yield text when read, so a reader that trusted the
  // reported size would return nothing.
  Symlink("/proc/self/mountinfo", home / ".claude/agents/proc.md");
  std::map<std::string, std::string> got;
  for (const Skill& s : Scan({})) got[Base(s.path)] = s.content;
  EXPECT_EQ(got["exact.md"], exact);
  // contains has to come first, because operator[] would insert an empty entry and make a missing
  // file look like an empty one.
  EXPECT_TRUE(got.contains("empty.md") && got["empty.md"].empty());
  ASSERT_TRUE(got.contains("proc.md"));
  EXPECT_NE(got["proc.md"].find(" / "), std::string::npos) << "mountinfo lists the root mount";
  // Ending on a newline shows that the text was not cut off in the middle of a line.
  EXPECT_EQ(got["proc.md"].back(), '\n');
}

// The scan's paths, sorted; as root it runs in a child that gives up root,
// since permissions do not bind root.
std::vector<std::string> ScanPathsUnprivileged(const std::string& home) {
  if (::geteuid() != 0) return Paths(Scan({}));
  int fds[2];
  // Failures come back as a text that matches no expected path, so the caller's comparison fails
  // and prints the reason.
  if (::pipe(fds) != 0) return {"pipe failed"};
  ::chmod(home.c_str(), 0755);
  // The home directory was opened to mode 0755 just before, because the child must still be able
  // to enter it after giving up root.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. The child leaves through _exit, so it never returns into the test state it inherited.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::string out;
    for (const std::string& p : Paths(Scan({}))) out += p + "\n";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, otherwise the read loop would never see end of file.
  // It drains the pipe before waiting, so a child with more output than the pipe holds cannot
  // block forever.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This covers a child killed by a signal as well as one that could not drop its privileges and
  // left with status 2.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  std::vector<std::string> out;
  // Splits at newlines: "a\nb\n" gives "a" from 0 to 1 and "b" from 2 to 3, then the search from 4
  // finds nothing and ends the loop.
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(text.substr(pos, nl - pos));
  return out;
}

TEST(Scan, UnreadableDirectoryAndFileAreLeftOut) {
  TempHome home;
  std::string ok = home.Write(".claude/agents/ok.md", "x");
  home.Write(".claude/agents/locked/x.md", "x");
  std::string secret = home.Write(".claude/agents/secret.md", "x");
  // The two modes test different steps: the directory cannot be listed at all, while secret.md is
  // seen in its directory but cannot be opened. Neither may stop ok.md from being found.
  ASSERT_EQ(::chmod((home / ".claude/agents/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  EXPECT_EQ(ScanPathsUnprivileged(home.path()), std::vector<std::string>{ok});
  ::chmod((home / ".claude/agents/locked").c_str(), 0755);
}

TEST(Scan, NonUtf8NameAndContentEncodeWithoutThrowing) {
  TempHome home;
  // The name and the content both hold invalid UTF-8: 0xff and 0xfe never occur in it, 0xc3 lacks
  // its continuation byte, and 0x80 is a continuation byte without a lead.
  std::string bad = home.Write(".claude/agents/\xff\xfe.md", "---\nname: \xc3\x28\n---\n\x80 body");
  auto list = Scan({});
  ASSERT_EQ(list.size(), 1u);
  // The record keeps the raw bytes, so the path still names the file on disk; replacement happens
  // when encoding to JSON.
  EXPECT_EQ(list[0].path, bad);
  std::string text;
  ASSERT_NO_THROW(text = DumpJson(ToJson(list)));
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_FALSE(ParseJson(text).is_discarded());
}

TEST(Scanner, DefaultScanPathsAndAuxTypes) {
  TempHome home;
  auto m = DefaultScanPaths();
  // The size is checked before the lookups, since operator[] adds an entry for a missing key.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m["claude-code"], (std::vector<std::string>{home / ".claude/agents", home / ".claude/commands"}));
  EXPECT_EQ(m["kiro"], (std::vector<std::string>{home / ".kiro/steering", home / ".kiro/agents"}));
  EXPECT_EQ(m["codex"], std::vector<std::string>{home / ".codex/agents"});
  // Letter case is ignored, and just the last path component counts: "d.md/file" has no ending of
  // its own and is "other". A name that is all ending, like ".sh", still counts as a script.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.MD", "markdown"}, {"x.mdx", "markdown"}, {"x.markdown", "markdown"}, {"x.mdc", "markdown"},
      {"run.FISH", "script"}, {"x.zsh", "script"}, {"x.bash", "script"},     {"x.rs", "code"},
      {"x.yml", "code"},      {"x.toml", "code"},  {"Makefile", "other"},    {"x.txt", "other"},
      {"d.md/file", "other"}, {".sh", "script"}};
  for (auto [p, want] : cases) EXPECT_EQ(ClassifyAuxFile(p), want) << p;
}

}  // namespace
}  // namespace qb::skills

namespace qb::skills {
namespace {

TEST(Scan, ConflictCopiesAreListedBesideTheirFileAndMarked) {
  TempHome home;
  struct Case {
    std::string copy;      // relative to HOME
    std::string original;  // "" when the name is no conflict copy and stays unlisted
    std::string tool, category;
  } cases[] = {
      {".claude/skills/review/SKILL.conflict-20261216-101500.md", ".claude/skills/review/SKILL.md", "claude-code",
       "skill"},
      {".claude/agents/a.conflict-20261216-101500-2.md", ".claude/agents/a.md", "claude-code", "agent"},
      {".claude/CLAUDE.conflict-20261216-101500.md", ".claude/CLAUDE.md", "claude-code", "config"},
      {".cursor/rules/r.conflict-20261216-101500.mdc", ".cursor/rules/r.mdc", "cursor", "rule"},
      {".claude/skills/review/SKILL.conflict-2026-x.md", "", "", ""},
      {".cursor/rules/notes.conflict-20261216-101500.txt", "", "", ""},
  };
  // Copies and originals are all written before the single scan, so copy and original are listed
  // side by side, not one in place of the other.
  for (const Case& c : cases) {
    home.Write(c.copy, "---\nname: Copy\n---\nremote\n");
    if (!c.original.empty()) home.Write(c.original, "local\n");
  }
  auto list = Scan({});
  for (const Case& c : cases) {
    const Skill* s = Find(list, home / c.copy);
    if (c.original.empty()) {
      // One name has a malformed conflict suffix and the other an ending that cursor rules do not
      // accept; neither gets in by containing ".conflict-".
      EXPECT_EQ(s, nullptr) << c.copy;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.copy;
    // The original's path is the copy's with the conflict part cut out, including an optional
    // counter such as "-2", and the ending kept.
    EXPECT_EQ(s->conflict_of, home / c.original);
    EXPECT_EQ(s->tool, c.tool) << c.copy;
    EXPECT_EQ(s->category, c.category) << c.copy;
    // Even a copy of SKILL.md is a plain single file, not a second folder skill for the same
    // folder.
    EXPECT_EQ(s->directory, "") << c.copy;
    EXPECT_EQ(ToJson(*s)["conflictOf"], home / c.original);
    const Skill* orig = Find(list, home / c.original);
    ASSERT_NE(orig, nullptr);
    EXPECT_EQ(orig->conflict_of, "");
    // The key is left out entirely for ordinary files, unlike auxiliaryFiles, which is written as
    // null.
    EXPECT_FALSE(ToJson(*orig).contains("conflictOf"));
  }
  // The folder skill does not list its own conflict copy as a file of its folder.
  const Skill* folder = Find(list, home / ".claude/skills/review/SKILL.md");
  ASSERT_NE(folder, nullptr);
  // The list may be absent, and value_or then gives an empty vector to loop over. The check looks
  // for the well-formed suffix, so it says nothing about the malformed name in the same folder.
  for (const AuxFile& a : folder->auxiliary_files.value_or(std::vector<AuxFile>{}))
    EXPECT_EQ(a.rel_path.find(".conflict-20261216-101500"), std::string::npos) << a.rel_path;
}

}  // namespace
}  // namespace qb::skills

namespace qb::skills {
namespace {

TEST(Scan, WouldScanAgreesWithTheScanAndProposedPlacesAreScanned) {
  TempHome home;
  const std::string extra = home / "work";
  struct Case {
    std::string rel;
    bool scanned;
  } cases[] = {
      {".claude/skills/review/SKILL.md", true},
      {".claude/skills/review/notes.md", false},
      {".claude/agents/a.md", true},
      {".claude/agents/node_modules/a.md", false},
      {".cursor/rules/r.mdc", true},
      {".cursor/rules/r.md", false},
      {".claude/CLAUDE.md", true},
      {"code-review.md", false},
      {"work/.claude/agents/x.md", true},  // under an extra directory
      {"work/README.md", false},
  };
  for (const Case& c : cases) {
    // The question is asked before the file is written, so the answer must come from the path
    // alone and not from what is on disk.
    EXPECT_EQ(WouldScan(home / c.rel, {extra}), c.scanned) << c.rel;
    home.Write(c.rel, "---\nname: x\n---\n");
  }
  // What the check says is what a scan finds.
  auto list = Scan({extra});
  // Checks both directions: a path predicted as scanned must be listed, and one predicted as not
  // scanned must be missing.
  for (const Case& c : cases) EXPECT_EQ(Find(list, home / c.rel) != nullptr, c.scanned) << c.rel;

  for (const char* tool : {"claude-code", "gemini-cli", "kiro", "amp", "cursor", "codex"}) {
    const std::string p = ProposedSkillPath(tool, "code-review");
    EXPECT_TRUE(HasPrefix(p, home.path() + "/")) << tool;
    // No extra directories are passed, so a proposed path must lie in a place that is scanned by
    // default; a skill saved elsewhere would not show up in the next scan.
    EXPECT_TRUE(WouldScan(p, {})) << tool << " " << p;
  }
  EXPECT_EQ(ProposedSkillPath("claude-code", "code-review"), home / ".claude/skills/code-review/SKILL.md");
  // A tool without a known place gives an empty string, which callers must check for before using
  // the result as a path.
  EXPECT_EQ(ProposedSkillPath("windsurf", "x"), "");
}

}  // namespace
}  // namespace qb::skills
