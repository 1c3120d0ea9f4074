/*
 * Exercises the operations on single skill files (duplicate, read, create, edit metadata, save,
 * delete, rename) against real files. Each test that touches the disk has its own TempHome and
 * checks both the returned record or error and the bytes left behind, since a refused operation
 * must leave the file as it was. ReadSkillFile hands out a version that SaveSkill and
 * UpdateSkillMetadata take back to detect a change made in between. One test runs saves, edits and
 * duplicates from many threads at once and accepts only texts that some caller produced whole.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/skill_files.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "skills/frontmatter.h"
#include "support/temp_home.h"

namespace qb::app {
namespace {

using qb::testing::TempHome;

// The suffix goes before the last dot of the file name, so c.tar.gz becomes c.tar-copy.gz. A name
// without a dot gets it at the end, and .cursorrules, whose only dot comes first, gets it in
// front.
TEST(DuplicateSkill, CopyNamesFollowTheCopyRule) {
  TempHome home;
  struct Case {
    const char* src;
    std::vector<const char*> copies;
  };
  const Case cases[] = {
      {"d/notes.md", {"d/notes-copy.md", "d/notes-copy-2.md", "d/notes-copy-3.md"}},
      {"d/Makefile", {"d/Makefile-copy"}},
      {"d/.cursorrules", {"d/-copy.cursorrules"}},
      {"d/a.b/c.tar.gz", {"d/a.b/c.tar-copy.gz"}},
  };
  for (const auto& c : cases) {
    home.Write(c.src, "---\nname: Src\n---\nbody");
    // Every round duplicates the same source again while the earlier copies stay, so notes.md
    // yields -copy, then -copy-2, then -copy-3.
    for (const char* want : c.copies) {
      auto s = DuplicateSkill(home / c.src);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->path, home / want);
      EXPECT_EQ(s->name, "Src");
      EXPECT_EQ(ReadFile(home / want).value(), "---\nname: Src\n---\nbody");
    }
  }
}

// Without frontmatter the name is the file name less its extension. SKILL-copy.md is reported as
// tool "unknown" even inside a Claude skill folder, and size 14 is the length of "no frontmatter".
TEST(DuplicateSkill, RecordOfACopyAndErrors) {
  TempHome home;
  home.Write(".claude/skills/pdf/SKILL.md", "no frontmatter");
  auto s = DuplicateSkill(home / ".claude/skills/pdf/SKILL.md");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, home / ".claude/skills/pdf/SKILL-copy.md");
  EXPECT_EQ(s->name, "SKILL-copy");
  EXPECT_EQ(s->tool, "unknown");
  EXPECT_EQ(s->tools, std::vector<std::string>{"unknown"});
  EXPECT_EQ(s->size, 14);
  EXPECT_FALSE(s->auxiliary_files);
  auto missing = DuplicateSkill(home / "nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read source: open " + (home / "nope.md") + ": no such file or directory");
}

// The names are x-copy.md plus x-copy-2.md to x-copy-99.md, 1 + 98 = 99 in all. After those the
// call fails and does not go on to 100.
TEST(DuplicateSkill, AllNinetyNineNamesTakenFailsWithoutWriting) {
  TempHome home;
  home.Write("x.md", "x");
  home.Write("x-copy.md", "");
  for (int n = 2; n <= 99; ++n) home.Write("x-copy-" + std::to_string(n) + ".md", "");
  auto r = DuplicateSkill(home / "x.md");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Exists(home / "x-copy-100.md"));
}

TEST(ReadSkillFile, HomeRuleAndLanguage) {
  TempHome home;
  home.Write("a/README.MDX", "# hi");
  home.Write("a/run.fish", "echo");
  auto r = ReadSkillFile(home / "a/README.MDX");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "# hi");
  EXPECT_EQ(r->size, 4);
  EXPECT_EQ(r->language, "markdown");
  EXPECT_EQ(ReadSkillFile(home / "a/run.fish")->language, "text");
  // This path begins with the home's text, so a bare prefix check would let it through; the ".."
  // has to be resolved before the comparison.
  EXPECT_EQ(ReadSkillFile(home.path() + "/../etc/passwd").error(), "path is outside user home");
  EXPECT_EQ(ReadSkillFile("/etc/passwd").error(), "path is outside user home");
  // A sibling whose name merely starts with the home's name is outside.
  EXPECT_EQ(ReadSkillFile(home.path() + "x/file").error(), "path is outside user home");
  // Relative paths resolve against the working directory.
  char old[4096];
  // The working directory belongs to the whole process, so the old one is saved here and restored
  // below; otherwise later tests would run inside a deleted or foreign folder.
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir((home / "a").c_str()), 0);
  EXPECT_EQ(ReadSkillFile("README.MDX")->content, "# hi");
  ASSERT_EQ(chdir(old), 0);

  struct Lang {
    const char* name;
    const char* lang;
  };
  // The language follows from the extension alone, whatever its case: x.ZSH is shell like x.sh. A
  // name without an extension, such as Makefile, is plain text.
  for (auto [n, l] : {Lang{"x.sh", "shell"}, Lang{"x.ZSH", "shell"}, Lang{"x.py", "python"}, Lang{"x.js", "javascript"},
                      Lang{"x.ts", "typescript"}, Lang{"x.go", "go"}, Lang{"x.rb", "ruby"}, Lang{"x.rs", "rust"},
                      Lang{"x.json", "json"}, Lang{"x.yml", "yaml"}, Lang{"x.toml", "toml"}, Lang{"Makefile", "text"},
                      Lang{"x.mdc", "markdown"}})
    EXPECT_EQ(ClassifyLanguageForReadFile("/h/" + std::string(n)), l) << n;
}

// Each tool has its own starter text, with the name filled in; aider and amp share the bare
// heading.
TEST(CreateSkill, StarterTextsAndRecord) {
  TempHome home;
  struct Case {
    const char* tool;
    const char* text;
  };
  const Case cases[] = {
      {"claude-code", "---\nname: N\ndescription: Describe this skill\n---\n\n# N\n\n"},
      {"kiro", "---\nname: N\ndescription: Kiro steering file\ninclusion: auto\n---\n\n# N\n\n"},
      {"cursor", "# N\n\n## Guidelines\n\n- Rule 1\n- Rule 2\n"},
      {"windsurf", "# N\n\n## Guidelines\n\n- Rule 1\n- Rule 2\n"},
      {"gemini-cli", "# N\n\n## General Instructions\n\n- \n\n## Coding Style\n\n- \n"},
      {"copilot", "# Copilot Instructions\n\n## N\n\n"},
      {"codex", "# Agents\n\n## N\n\n"},
      {"aider", "# N\n\n"},
      {"amp", "# N\n\n"},
  };
  for (const auto& c : cases) {
    // The folder new/<tool> does not exist yet, so CreateSkill has to make the parents, unlike
    // SaveSkill.
    std::string path = home / (std::string("new/") + c.tool + "/f.md");
    auto s = CreateSkill(path, c.tool, "N");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(ReadFile(path).value(), c.text) << c.tool;
    EXPECT_EQ(s->content, c.text);
    EXPECT_EQ(s->tool, c.tool);
    EXPECT_EQ(s->category, "");
    // The record's map holds just the name for every tool, even where the text written has a
    // description as well or has no frontmatter at all.
    EXPECT_EQ(s->frontmatter, (std::map<std::string, std::string>{{"name", "N"}}));
    EXPECT_EQ(s->size, static_cast<int64_t>(std::string(c.text).size()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// A name that itself contains {{name}} must come out unchanged; filling in the template repeatedly
// would expand it again. An empty name leaves the spaces after "name:" and "#" in place.
TEST(CreateSkill, NameIsPutInOnceAndNotReadAsAPlaceholder) {
  EXPECT_EQ(GenerateTemplate("copilot", "{{name}} x"), "# Copilot Instructions\n\n## {{name}} x\n\n");
  EXPECT_EQ(GenerateTemplate("claude-code", ""), "---\nname: \ndescription: Describe this skill\n---\n\n# \n\n");
}

// The error alone would not be enough: the text already there has to survive.
TEST(CreateSkill, RefusesAnExistingFile) {
  TempHome home;
  std::string p = home.Write("keep.md", "mine");
  auto s = CreateSkill(p, "claude-code", "X");
  ASSERT_FALSE(s);
  EXPECT_EQ(ReadFile(p).value(), "mine");
}

// An empty map changes nothing, rather than removing the fields. Otherwise existing keys keep
// their order in the file and new ones go last: description stays first, name is rewritten in
// second place and model is added third.
TEST(UpdateSkillMetadata, RewritesAndEmptyMapKeepsText) {
  TempHome home;
  std::string p = home.Write("a.md", "---\ndescription: d\nname: n\n---\nbody\n");
  ASSERT_TRUE(UpdateSkillMetadata(p, {}));
  EXPECT_EQ(ReadFile(p).value(), "---\ndescription: d\nname: n\n---\nbody\n");
  ASSERT_TRUE(UpdateSkillMetadata(p, {{"name", "x"}, {"description", "d"}, {"model", "m"}}));
  EXPECT_EQ(ReadFile(p).value(), "---\ndescription: d\nname: x\nmodel: m\n---\nbody\n");
  auto r = UpdateSkillMetadata(home / "none.md", {{"a", "b"}});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(r.error().rfind("read file: open ", 0), 0u) << r.error();
}

TEST(SaveAndDelete, WriteInPlaceAndReportFileSystemErrors) {
  TempHome home;
  std::string p = home / "s.md";
  ASSERT_TRUE(SaveSkill(p, "one"));
  // The second text is shorter on purpose: if the old bytes were not cut off, "tne" would remain.
  ASSERT_TRUE(SaveSkill(p, "t"));
  EXPECT_EQ(ReadFile(p).value(), "t");
  EXPECT_FALSE(SaveSkill(home / "no/dir/s.md", "x"));  // parents are not created
  ASSERT_TRUE(DeleteSkill(p));
  EXPECT_FALSE(Exists(p));
  EXPECT_EQ(DeleteSkill(p).error(), "remove " + p + ": no such file or directory");
}

TEST(SkillFileVersions, ASaveOrEditOfAChangedFileIsRefused) {
  TempHome home;
  std::string p = home.Write("v.md", "---\nname: a\n---\nbody\n");
  auto loaded = ReadSkillFile(p);
  ASSERT_TRUE(loaded);
  ASSERT_FALSE(loaded->version.empty());
  auto v2 = SaveSkill(p, "---\nname: a\n---\nmine\n", loaded->version);
  ASSERT_TRUE(v2) << v2.error();
  // Because a save answers with the new version, a caller can save again without reading the file
  // first.
  EXPECT_EQ(*v2, ReadSkillFile(p)->version) << "the answer is the version now on disk";
  // Another program appends; the next save and edit naming v2 are refused.
  ASSERT_TRUE(WriteFile(p, "---\nname: a\n---\nmine\ntheirs\n", 0644));
  const std::string changed = "file changed on disk: " + p;
  auto refused = SaveSkill(p, "---\nname: a\n---\nmine\nmore\n", *v2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), changed);
  auto meta = UpdateSkillMetadata(p, {{"name", "b"}}, *v2);
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), changed);
  // Neither refused call may have touched the other program's line.
  EXPECT_EQ(ReadFile(p).value(), "---\nname: a\n---\nmine\ntheirs\n");
  // With the disk's version (Overwrite) it goes through; without one, as always.
  auto now = ReadSkillFile(p)->version;
  auto over = UpdateSkillMetadata(p, {{"name", "b"}}, now);
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(ReadFile(p).value(), "---\nname: b\n---\nmine\ntheirs\n");
  // Without a version there is no check, and the save replaces whatever is there.
  EXPECT_TRUE(SaveSkill(p, "plain"));
  ::unlink(p.c_str());
  // When a version is named, a file that has vanished counts as changed and gives the same error.
  auto gone = SaveSkill(p, "x", now);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), changed);
}

// The values hold quotes, backslashes, a colon, a # and outer spaces, all of which need quoting in
// the frontmatter. The second update starts from the quoted text; escaping it once more would
// change the bytes.
TEST(UpdateSkillMetadata, QuotedValuesSaveTwiceByteForByte) {
  TempHome home;
  std::string p = home.Write("q.md", "---\nname: q\n---\nbody\n");
  const std::map<std::string, std::string> fields = {
      {"name", "q"}, {"description", "say \"hi\" \\ C:\\tmp: #1"}, {"model", " spaced "}};
  ASSERT_TRUE(UpdateSkillMetadata(p, fields));
  const std::string once = ReadFile(p).value();
  ASSERT_TRUE(UpdateSkillMetadata(p, fields));
  EXPECT_EQ(ReadFile(p).value(), once);
  EXPECT_EQ(skills::ParseFrontmatter(once).fields, fields);
  // A colon would end the key early when the line is read back, so such a key is refused.
  auto bad = UpdateSkillMetadata(p, {{"a:b", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid frontmatter key: a:b");
}

// Saves, metadata edits and duplicates of one file from many threads: the
// file and every copy end up as exactly one caller's whole version, and the
// body is never lost.
TEST(SkillFileRace, EveryResultIsOneCallersWholeVersion) {
  TempHome home;
  const std::string original = "---\nname: start\ndescription: d\n---\n" + std::string(20000, 'o') + "\n";
  std::string p = home.Write(".claude/agents/race.md", original);
  constexpr int kSavers = 4, kEditors = 4, kDuplicators = 2, kRounds = 15;
  // The body length differs for every save: w = 1, i = 2 gives 30000 + 997 + 2 = 30999 letters
  // 'b'. As i stays below 997 no two lengths meet, so a cut or mixed text matches nobody's
  // version.
  auto saved = [](int w, int i) {
    return "---\nname: s" + std::to_string(w) + "\ndescription: d\n---\n" + std::string(30000 + 997 * w + i, char('a' + w)) +
           "\n";
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kSavers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(SaveSkill(p, saved(w, i)));
    });
  for (int e = 0; e < kEditors; ++e)
    threads.emplace_back([&, e] {
      for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(UpdateSkillMetadata(p, {{"name", "m" + std::to_string(e)}}));
    });
  // One list per thread, so the push_back calls need no lock. The lists are read only after the
  // join.
  std::vector<std::string> copies[kDuplicators];
  for (int d = 0; d < kDuplicators; ++d)
    threads.emplace_back([&, d] {
      // Two threads with three copies each make the six names expected at the end.
      for (int i = 0; i < 3; ++i) {
        auto c = DuplicateSkill(p);
        // Inside a thread's lambda a failed ASSERT leaves just that lambda; the other threads run
        // on and are still joined.
        ASSERT_TRUE(c) << c.error();
        copies[d].push_back(c->path);
      }
    });
  for (auto& t : threads) t.join();

  // Every text some caller wrote whole: an original or saved base, with or
  // without one editor's name.
  std::set<std::string> whole;
  std::vector<std::string> bases = {original};
  for (int w = 0; w < kSavers; ++w)
    for (int i = 0; i < kRounds; ++i) bases.push_back(saved(w, i));
  // One replacement per editor is enough, because a later edit overwrites the name an earlier one
  // set. The 1 + 60 bases, each plain or with one of 4 names, give 61 * 5 = 305 accepted texts.
  for (const auto& b : bases) {
    whole.insert(b);
    for (int e = 0; e < kEditors; ++e) whole.insert(skills::ReplaceFrontmatter(b, {{"name", "m" + std::to_string(e)}}));
  }
  EXPECT_TRUE(whole.count(ReadFile(p).value())) << "the file is no caller's whole version";
  std::set<std::string> names;
  for (const auto& list : copies)
    for (const auto& c : list) {
      names.insert(c);
      EXPECT_TRUE(whole.count(ReadFile(c).value())) << c << " is no caller's whole version";
    }
  EXPECT_EQ(names.size(), size_t(kDuplicators * 3)) << "two duplicates shared a name";
  // An age of zero seconds makes even the newest temporary file stale, so a result of 0 means none
  // was left behind.
  EXPECT_EQ(RemoveStaleTempFiles(Dir(p), std::chrono::seconds(0)), 0) << "temporary files were left";
}

TEST(RenameSkill, NamesAreOnePlainPathElement) {
  TempHome home;
  const std::string file = home.Write(".claude/agents/a.md", "A");
  struct Case {
    const char* name;
    const char* error;  // "" when the rename goes through
  };
  // The successful case has to stay last: it moves a.md away, and the refused cases before it all
  // need the file in its place. Errors are compared as prefixes, so an entry may stop before the
  // variable part.
  const Case cases[] = {
      {"", "name is empty"},
      {"  ", "name is empty"},
      {"x/y.md", "name may not contain \"/\": x/y.md"},
      {"/b.md", "name may not contain \"/\": /b.md"},
      {".", "invalid name: ."},
      {"..", "invalid name: .."},
      {"b\nc.md", "invalid file name (control character): b\\nc.md"},
      {"a.txt", "the new name would not be scanned: "},  // an agent is Markdown
      {"b.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RenameSkill(file, c.name, {});
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error);
      EXPECT_EQ(ReadFile(file).value(), "A");
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, home / ".claude/agents/b.md");
      EXPECT_FALSE(Exists(file));
      EXPECT_EQ(ReadFile(*r).value(), "A");
    }
  }
}

// The target name must be free and both places must be scanned ones; a refusal leaves source and
// target as they were.
TEST(RenameSkill, NeverOverwritesAndStaysInScannedPlaces) {
  TempHome home;
  const std::string a = home.Write(".claude/agents/a.md", "A");
  const std::string b = home.Write(".claude/agents/b.md", "B");
  auto taken = RenameSkill(a, "b.md", {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "file already exists: " + b);
  EXPECT_EQ(ReadFile(a).value(), "A");
  EXPECT_EQ(ReadFile(b).value(), "B");

  // A dangling link holds its name too.
  ASSERT_EQ(::symlink("nowhere", (home / ".claude/agents/c.md").c_str()), 0);
  // The link points nowhere, so a check that follows links would call the name free and the rename
  // would replace the link.
  ASSERT_FALSE(RenameSkill(a, "c.md", {}));
  EXPECT_EQ(ReadFile(a).value(), "A");

  // The same name is no change at all.
  EXPECT_EQ(RenameSkill(a, "a.md", {}).value(), a);

  // The notes folder is no tool's place, so the file is refused for where it lies, not for its new
  // name.
  const std::string loose = home.Write("notes/n.md", "N");
  auto outside = RenameSkill(loose, "m.md", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "not a scanned file: " + loose);
  EXPECT_TRUE(Exists(loose));

  // A project's own files are scanned once its folder is among the places.
  const std::string rule = home.Write("proj/.cursor/rules/r.mdc", "R");
  // The same call fails without the project folder and succeeds with it, so the list passed in is
  // what decides.
  EXPECT_FALSE(RenameSkill(rule, "s.mdc", {}));
  auto in_project = RenameSkill(rule, "s.mdc", {home / "proj"});
  ASSERT_TRUE(in_project) << in_project.error();
  EXPECT_EQ(*in_project, home / "proj/.cursor/rules/s.mdc");

  // The folder is a scanned one, so the missing source is what gets reported.
  auto gone = RenameSkill(home / ".claude/agents/none.md", "x.md", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "rename " + (home / ".claude/agents/none.md") + ": no such file or directory");
}

// For a SKILL.md the new name applies to its folder, not to the file, so it is given without an
// extension and the reply is the path of SKILL.md inside the renamed folder.
TEST(RenameSkill, ASkillFolderIsRenamedWithItsFiles) {
  TempHome home;
  const std::string skill = home.Write(".claude/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
  home.Write(".claude/skills/pdf/scripts/fill.py", "print()");
  home.Write(".claude/skills/other/SKILL.md", "O");

  // The clash is found on the folder, and the error names the folder rather than the SKILL.md in
  // it.
  auto taken = RenameSkill(skill, "other", {});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "file already exists: " + (home / ".claude/skills/other"));
  EXPECT_TRUE(Exists(skill));
  EXPECT_EQ(ReadFile(home / ".claude/skills/other/SKILL.md").value(), "O");

  auto r = RenameSkill(skill, "pdf-forms", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, home / ".claude/skills/pdf-forms/SKILL.md");
  EXPECT_FALSE(Exists(home / ".claude/skills/pdf"));
  // The script was never named in the call; it moves because the whole folder does.
  EXPECT_EQ(ReadFile(home / ".claude/skills/pdf-forms/scripts/fill.py").value(), "print()");
  // The file itself keeps its name: the folder is what the tool reads.
  EXPECT_EQ(ReadFile(*r).value(), "---\nname: pdf\n---\n");
}

}  // namespace
}  // namespace qb::app
