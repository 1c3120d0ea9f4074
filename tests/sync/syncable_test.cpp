/*
 * Checks which files of a home may be synced, how they are named between devices, and how they are
 * scanned, written and moved to the trash. A local file goes through IsSyncable and gets a "~/"
 * key, while a path sent by a peer has to pass the stricter ResolvePeerPath, which gives an
 * absolute path or refuses. The tests that touch the disk use a temporary home with real links and
 * FIFOs, because several rules depend on what a path leads to and not on its text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"
#include "sync/base64.h"
#include "sync/state.h"
#include "sync/syncable.h"

namespace qb::sync {
namespace {

// The home is only a text here and no file is created, so the answers rest on the path alone.
// Entries that are files, such as .claude.json, must match exactly, while directories match as a
// plain prefix.
TEST(Syncable, SetMembership) {
  const std::string h = "/home/u";
  struct Case {
    std::string path;
    bool syncable;
  } cases[] = {
      {"/home/u/.claude/agents/a.md", true},
      {"/home/u/.claude/agents/deep/er/b.md", true},
      {"/home/u/.quillbay/settings.json", false},  // the program's own data stays on each device
      {"/home/u/.claude/skills/review/SKILL.md", true},
      {"/home/u/.claude/skills/review/scripts/run.sh", true},
      {"/home/u/.claude/skills/review/.env", false},  // hidden, not a tool's own
      {"/home/u/.claude/agents/.git/config", false},
      {"/home/u/.claude/agents/.cursorrules", true},  // a tool's own dot-file
      {"/home/u/.claude/CLAUDE.md", true},
      {"/home/u/.codex/config.toml", true},
      {"/home/u/.gemini/settings.json", true},
      {"/home/u/.gemini/other.json", false},
      {"/home/u/.gemini/agents/x.md", true},
      {"/home/u/.cursor/rules-old/x", true},  // plain prefix, by design of the local test
      {"/home/u/.claude.json", true},
      {"/home/u/.claude.json.bak", false},
      {"/home/u/.bashrc", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSyncable(h, c.path), c.syncable) << c.path;
  // The name of the file decides, whether the path is absolute, starts with "~/" or is a bare
  // name. settings.json isn't among these names; IsSyncable keeps it out by its directory.
  EXPECT_TRUE(SkipSyncFile("/home/u/.quillbay/identity.key"));
  EXPECT_TRUE(SkipSyncFile("~/.claude/agents/peers.json"));
  EXPECT_TRUE(SkipSyncFile("~/.quillbay/sync-state.json"));
  EXPECT_TRUE(SkipSyncFile("sync-manifest.json"));
  EXPECT_FALSE(SkipSyncFile("~/.quillbay/settings.json"));
  EXPECT_EQ(SyncDirs(h).size(), 9u);  // the scanner's nine roots
  // The position is checked too, so the order of the roots is fixed and a new one can't be put in
  // front unnoticed.
  EXPECT_EQ(SyncDirs(h)[1], "/home/u/.claude/skills");
  EXPECT_EQ(SyncFiles(h).back(), "/home/u/.config/amp/settings.json");
}

TEST(Syncable, PathTranslation) {
  const std::string h = "/home/u";
  EXPECT_EQ(ToRelPath(h, "/home/u"), "~");
  EXPECT_EQ(ToRelPath(h, "/home/u/.claude.json"), "~/.claude.json");
  // A path outside the home has no short form and comes back unchanged.
  EXPECT_EQ(ToRelPath(h, "/opt/x"), "/opt/x");
  EXPECT_EQ(ResolveAbsPath(h, "~/.claude/agents/a.md"), "/home/u/.claude/agents/a.md");
  // A path without "~/" is taken as relative to the home, which the peer gate below does not
  // allow.
  EXPECT_EQ(ResolveAbsPath(h, ".claude/agents/a.md"), "/home/u/.claude/agents/a.md");
  EXPECT_EQ(ResolveAbsPath(h, "~/../x"), "/home/x");  // only the peer gate refuses this
}

TEST(Syncable, PeerPathGateRefusesHostilePaths) {
  testing::TempHome home;
  const std::string h = home.path();
  const std::string ok = "~/.claude/agents/a.md";
  // The byte 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and can't continue it,
  // so the text is not valid UTF-8.
  std::string bad_utf8 = "~/.claude/agents/\xc3\x28.md";
  // The length is given because the text has a NUL inside: 16 bytes of path, the NUL and "/x" make
  // 19. Without it the string would end at the NUL and only repeat the row for the directory
  // itself.
  std::string with_nul = std::string("~/.claude/agents\0/x", 19);
  // A path is refused and never repaired. "~/.claude/agents/../agents/a.md" would lead to an
  // allowed file, yet fails because one file must have one spelling as a key.
  const std::string refused[] = {
      "",
      "~",
      "~/",
      ".claude/agents/a.md",               // no "~/"
      "/etc/passwd",                       // absolute
      h + "/.claude/agents/a.md",          // absolute, even inside
      "~/../../etc/passwd",                // climbs out
      "~/.claude/agents/../../.bashrc",    // climbs out of the set
      "~/.claude/agents/../agents/a.md",   // not canonical
      "~/.claude/agents/./a.md",           // "." element
      "~/.claude/agents//a.md",            // empty element
      "~/.claude/agents/a.md/",            // trailing separator
      "~//.claude/agents/a.md",
      "~/.bashrc",                         // outside the set
      "~/.ssh/authorized_keys",
      "~/.claude/agents",                  // the directory itself
      "~/.cursor/rules-evil/x.md",         // sibling sharing a prefix
      "~/.quillbayx/a",
      "~/.quillbay/identity.key",          // bookkeeping names
      "~/.quillbay/peers.json",
      "~/.claude/agents/sync-state.json",
      "~/.quillbay/sync-manifest.json",
      "~/.quillbay/settings.json",         // the program's own data
      "~/.quillbay/trash/x.md",
      "~/.claude/skills/review/.env",      // hidden, not a tool's own
      "~/.claude/agents/.git/config",
      "~/.claude/agents/" + std::string(5000, 'a'),  // very long
      bad_utf8,
      with_nul,
      "~\\.claude\\agents\\a.md",
  };
  for (const auto& s : refused) EXPECT_FALSE(ResolvePeerPath(h, s)) << s;
  struct Accepted {
    std::string s, abs;
  } accepted[] = {
      {ok, h + "/.claude/agents/a.md"},
      {"~/.claude/agents/sub/dir/b.md", h + "/.claude/agents/sub/dir/b.md"},
      {"~/.claude.json", h + "/.claude.json"},
      {"~/.claude/skills/review/SKILL.md", h + "/.claude/skills/review/SKILL.md"},
      {"~/.claude/skills/review/scripts/run.sh", h + "/.claude/skills/review/scripts/run.sh"},
      {"~/.claude/settings.json", h + "/.claude/settings.json"},
      {"~/.cursor/rules/\xc3\xa9t\xc3\xa9.mdc", h + "/.cursor/rules/\xc3\xa9t\xc3\xa9.mdc"},
  };
  // The accepted paths include one with non-ASCII letters, so the UTF-8 check must not shut out
  // valid names.
  for (const auto& a : accepted) {
    auto r = ResolvePeerPath(h, a.s);
    ASSERT_TRUE(r) << a.s;
    EXPECT_EQ(*r, a.abs);
  }
}

TEST(Syncable, PeerPathGateRefusesSymlinkedDirectories) {
  testing::TempHome home;
  const std::string h = home.path();
  const std::string outside = home.Write("outside/keep.txt", "x");
  ASSERT_EQ(::mkdir((home / ".claude").c_str(), 0755), 0);
  // Here the sync root itself is the link. The text of the path is fine, so only a look at the
  // disk can refuse it, and the target lies inside the home, which doesn't help.
  ASSERT_EQ(::symlink(Dir(outside).c_str(), (home / ".claude/agents").c_str()), 0);
  EXPECT_FALSE(ResolvePeerPath(h, "~/.claude/agents/keep.txt"));
  ASSERT_EQ(::mkdir((home / ".kiro").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home / ".kiro/steering").c_str(), 0755), 0);
  // The same with a real root and a link one level below it, so each directory on the way has to
  // be checked and not just the first.
  ASSERT_EQ(::symlink(Dir(outside).c_str(), (home / ".kiro/steering/sub").c_str()), 0);
  EXPECT_FALSE(ResolvePeerPath(h, "~/.kiro/steering/sub/keep.txt"));
  // Neither the directory nor the file exists yet. That must pass, or a peer could never send a
  // new file.
  EXPECT_TRUE(ResolvePeerPath(h, "~/.kiro/steering/other/new.md"));
}

TEST(Syncable, ScanHashesRegularFilesAndSkipsTheRest) {
  testing::TempHome home;
  home.Write(".claude/agents/a.md", "A");
  home.Write(".claude/agents/sub/b.md", "B");
  home.Write(".quillbay/settings.json", "{}");
  home.Write(".quillbay/identity.key", "secret");
  home.Write(".claude/agents/peers.json", "[]");
  home.Write(".gemini/settings.json", "G");
  home.Write(".gemini/other.json", "no");
  home.Write(".claude/skills/s/SKILL.md", "S");
  home.Write(".claude/skills/s/.git/HEAD", "hidden");
  home.Write(".bashrc", "no");
  home.Write("elsewhere/dir/x.md", "X");
  // A link to a file is followed and listed under its own name with the hash of its target.
  ASSERT_EQ(::symlink((home / ".claude/agents/a.md").c_str(), (home / ".claude/agents/link.md").c_str()), 0);
  // A link to a directory is not entered, so x.md must not turn up under dirlink.
  ASSERT_EQ(::symlink((home / "elsewhere/dir").c_str(), (home / ".claude/agents/dirlink").c_str()), 0);
  // Reading a FIFO without a writer would hang the scan, so it has to be skipped by its type.
  ASSERT_EQ(::mkfifo((home / ".claude/agents/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((home / ".kiro").c_str(), 0755), 0);
  // A sync root that is a link is skipped as well, like a linked directory further down.
  ASSERT_EQ(::symlink((home / "elsewhere/dir").c_str(), (home / ".kiro/steering").c_str()), 0);

  auto files = ScanSyncableFiles(home.path());
  std::vector<std::string> keys;
  for (const auto& [k, v] : files) keys.push_back(k);
  // The whole list is compared in key order, so a file too many fails the test just like a missing
  // one.
  EXPECT_EQ(keys, (std::vector<std::string>{"~/.claude/agents/a.md", "~/.claude/agents/link.md",
                                            "~/.claude/agents/sub/b.md", "~/.claude/skills/s/SKILL.md",
                                            "~/.gemini/settings.json"}));
  EXPECT_EQ(files["~/.claude/agents/link.md"].hash, files["~/.claude/agents/a.md"].hash);
  EXPECT_EQ(files["~/.claude/agents/a.md"].hash, HashBytes("A"));
  EXPECT_EQ(files["~/.claude/agents/a.md"].size, 1);
}

TEST(Syncable, WritesAreAtomicKeepModeAndReplaceLinks) {
  testing::TempHome home;
  const std::string p = home / ".claude/agents/new/a.md";
  // The directory "new" doesn't exist yet; the write creates it and what is missing above it.
  ASSERT_TRUE(WriteFileBase64(p, Base64Encode("hello")));
  EXPECT_EQ(*ReadFile(p), "hello");
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0644u);
  EXPECT_EQ(Stat(Dir(p))->st_mode & 0777, 0755u);
  // The mode is changed from the default so that the next write shows whether it keeps the mode of
  // the file it replaces.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileBase64(p, Base64Encode("again")));
  EXPECT_EQ(*ReadFile(p), "again");
  EXPECT_EQ(Stat(p)->st_mode & 0777, 0600u);
  // Text that can't be decoded must fail before the file is touched, so the old content is still
  // there.
  EXPECT_FALSE(WriteFileBase64(p, "not base64!"));
  EXPECT_EQ(*ReadFile(p), "again");

  // A link at the destination (a dotfiles repository) stays a link and its
  // target in the home gets the bytes; a link leading out of the home is
  // refused and what it leads to is not touched.
  const std::string target = home.Write("dotfiles/link.md", "original");
  const std::string link = home / ".claude/agents/link.md";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileBase64(link, Base64Encode("new")));
  EXPECT_EQ(*ReadFile(target), "new");
  // Lstat looks at the link itself; Stat would follow it and report a regular file either way.
  EXPECT_TRUE(S_ISLNK(Lstat(link)->st_mode));
  // mkdtemp writes the final name over the X characters, so it needs an array it may change and
  // not a string literal.
  char tmpl[] = "/tmp/qb-outside-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string outside = std::string(tmpl) + "/victim.md";
  ASSERT_TRUE(WriteFile(outside, "original", 0644));
  const std::string out_link = home / ".claude/agents/out.md";
  ASSERT_EQ(::symlink(outside.c_str(), out_link.c_str()), 0);
  auto refused = WriteFileBase64(out_link, Base64Encode("evil"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "link leads outside " + home.path() + ": " + out_link);
  EXPECT_EQ(*ReadFile(outside), "original");
  std::filesystem::remove_all(tmpl);
  // No temporary files are left in the directory.
  int n = 0;
  // The target of out.md was deleted above, so is_regular_file, which follows links, is false for
  // it and only is_symlink counts it. With link.md that makes 2; the directory "new" is not
  // counted.
  for (const auto& e : std::filesystem::directory_iterator(home / ".claude/agents")) n += e.is_regular_file() || e.is_symlink();
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(ReadFileBase64(link));
  EXPECT_EQ(*ReadFileBase64(link), Base64Encode("new"));
}

TEST(Syncable, TrashKeepsFilesTrashedInTheSameSecond) {
  testing::TempHome home;
  const int64_t now = 1765800000;
  // Three files from different directories share one name and one second, so their names in the
  // trash would collide.
  const std::string a = home.Write(".claude/agents/x/notes.md", "first");
  const std::string b = home.Write(".kiro/steering/notes.md", "second");
  const std::string c = home.Write(".amp/skills/notes.md", "third");
  ASSERT_TRUE(TrashFile(home.path(), a, now));
  ASSERT_TRUE(TrashFile(home.path(), b, now));
  ASSERT_TRUE(TrashFile(home.path(), c, now));
  // The stamp is in local time and depends on the time zone, so it's computed here and not written
  // out.
  const std::string stamp = LocalStamp(now);
  ASSERT_EQ(stamp.size(), 15u);
  const std::string t = TrashDir(home.path());
  EXPECT_EQ(*ReadFile(t + "/" + stamp + "-notes.md"), "first");
  // The number goes between the stamp and the name and starts at 2; the first file has none.
  EXPECT_EQ(*ReadFile(t + "/" + stamp + "-2-notes.md"), "second");
  EXPECT_EQ(*ReadFile(t + "/" + stamp + "-3-notes.md"), "third");
  // Trashing moves the file, so nothing is left at the old place.
  EXPECT_FALSE(Exists(a));
  // Directories are never trashed.
  ASSERT_EQ(::mkdir((home / ".claude/agents/dir").c_str(), 0755), 0);
  EXPECT_FALSE(TrashFile(home.path(), home / ".claude/agents/dir", now));
  EXPECT_TRUE(IsDir(home / ".claude/agents/dir"));
  EXPECT_FALSE(TrashFile(home.path(), home / ".claude/agents/missing", now));
}

}  // namespace
}  // namespace qb::sync
