/*
 * Checks the built-in templates and the files made from them. The first tests compare the gallery
 * with fixed digests and with a table of expected ids, headings and frontmatter, both matched by
 * position, so the gallery's order is part of what is tested. The later ones call
 * CreateFromTemplate on paths under a temporary home and compare the written file with the
 * returned record. What gets written depends on two things: whether a name is given and whether
 * the template has a frontmatter block. Only when both hold is the block rebuilt; otherwise the
 * text goes out unchanged.
 */
#include "skills/templates.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/hex.h"
#include "core/paths.h"
#include "skills/frontmatter.h"
#include "support/temp_home.h"

namespace qb::skills {
namespace {

using qb::testing::TempHome;

// One row of what a template should look like. The headings are the full list in document order,
// so an added, dropped or moved heading fails the test.
struct Expected {
  const char* id;
  const char* name;
  const char* tool;
  const char* category;
  const char* fm_name;  // nullptr: no frontmatter
  std::vector<const char*> headings;
};

// The rows must stand in the same order as GetTemplates, because they are compared index by index.
// The static local is built on the first call, and later calls return a reference to the same
// vector.
const std::vector<Expected>& Table() {
  static const std::vector<Expected> t = {
      {"claude-agent-react", "Claude Code Agent (React)", "claude-code", "agent", "React Agent",
       {"# React Agent", "## Stack", "## Conventions", "## Code Style", "## Testing", "## Error Handling"}},
      {"claude-agent-python", "Claude Code Agent (Python)", "claude-code", "agent", "Python Agent",
       {"# Python Agent", "## Stack", "## Code Style", "## Architecture", "## Testing", "## Error Handling"}},
      {"claude-agent-go", "Claude Code Agent (Go)", "claude-code", "agent", "Go Agent",
       {"# Go Agent", "## Stack", "## Code Style", "## Architecture", "## Error Handling", "## Testing",
        "## Concurrency"}},
      {"claude-agent-general", "Claude Code Agent (General)", "claude-code", "agent", "General Agent",
       {"# General Agent", "## Approach", "## Code Quality", "## Testing", "## Error Handling", "## Documentation"}},
      {"cursor-rule-nextjs", "Cursor Rule (Next.js)", "cursor", "rule", nullptr,
       {"# Next.js Rules", "## Framework Conventions", "## Data Fetching", "## Styling", "## Performance",
        "## File Structure"}},
      {"cursor-rule-typescript", "Cursor Rule (TypeScript)", "cursor", "rule", nullptr,
       {"# TypeScript Rules", "## Type Safety", "## Code Style", "## Error Handling", "## Patterns", "## Testing"}},
      {"cursor-rule-python", "Cursor Rule (Python)", "cursor", "rule", nullptr,
       {"# Python Rules", "## Style", "## Architecture", "## Best Practices", "## Error Handling", "## Testing"}},
      {"gemini-agent", "Gemini CLI Agent", "gemini-cli", "agent", nullptr,
       {"# Gemini CLI Agent", "## General Instructions", "## Coding Style", "## Error Handling", "## Testing"}},
      {"kiro-steering", "Kiro Steering File", "kiro", "rule", "Project Steering",
       {"# Project Steering", "## Project Overview", "## Tech Stack", "## Coding Conventions", "## File Structure",
        "## Testing", "## Deployment"}},
      {"codex-agent", "Codex Agent", "codex", "agent", nullptr,
       {"# Codex Agent", "## Instructions", "## Approach", "## Code Quality", "## Communication"}},
  };
  return t;
}

// Collects level one and two headings. The space in each prefix matters: "### x" matches neither
// "# " nor "## ", so deeper headings are left out. For "# A\nb\n## C" the lines start at 0, 4 and
// 6; the last has no newline, so j becomes the size, 10, and i moves to 11, which ends the loop.
std::vector<std::string> Headings(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (HasPrefix(line, "# ") || HasPrefix(line, "## ")) out.push_back(line);
    i = j + 1;
  }
  return out;
}

// The buffer has room for the largest digest OpenSSL can produce, and len receives the real
// length, 32 bytes for SHA-256, so the result is 64 hex digits.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

// The texts are data files embedded at build time; these digests are of the
// texts as they stood in the source before, so a change in the embedding (a
// lost newline, a mangled character) shows here.
TEST(Templates, EmbeddedTextsAreByteForByteTheGallery) {
  const std::pair<const char*, const char*> digests[] = {
      {"claude-agent-react", "ffb696340e923b068c3d2dda5eacdf8e1c27f883cd938777a2f504413920a4ed"},
      {"claude-agent-python", "5ac4a021cbe1a7a701c5069973adfb51365834c1c569742d73ecf28c10e3f9d5"},
      {"claude-agent-go", "b7212513316c446770591caeb4f97a76d60fa9c26baca29eb07d3fa0d46b7437"},
      {"claude-agent-general", "2ddc5c4ea45dd51a5d042e9cfa19c3f647a01a6b8f7a77d4cd3ee358e1c6b68b"},
      {"cursor-rule-nextjs", "01ee6dd375763370c7e8176811df8d40709f0304970274e5d34f8e4de10fac4a"},
      {"cursor-rule-typescript", "84d39abd7e0c60b308bd8c8c0150cb44bf555daa5c3f5b7744dc844d660496fd"},
      {"cursor-rule-python", "82f59eeae474fd0e966de025886ce0c97e607bccfb7f000b483290b3eb7d4fbc"},
      {"gemini-agent", "205b211bdfdfd16696bb33aaabf427daf85cde538111a590aad51b0ee08c742d"},
      {"kiro-steering", "4cc9d53e23a5c55ae05b15e10f2678b8afb29fb16568fcd07047d8e13361a75d"},
      {"codex-agent", "1dbb1c73d55bdf40f95b7814fc11102de5ef769cc72f027914a76417b004e07d"},
  };
  const auto& all = GetTemplates();
  // Fatal on purpose: the loop indexes digests with the gallery's own size, so a longer gallery
  // would read past the array.
  ASSERT_EQ(all.size(), std::size(digests));
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, digests[i].first);
    EXPECT_EQ(Sha256Hex(all[i].content), digests[i].second) << all[i].id;
  }
}

TEST(Templates, TenInOrderWithTheirHeadingsSizesAndFrontmatter) {
  const auto& all = GetTemplates();
  ASSERT_EQ(all.size(), Table().size());
  for (size_t i = 0; i < all.size(); ++i) {
    const SkillTemplate& t = all[i];
    const Expected& e = Table()[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(t.id, e.id);
    EXPECT_EQ(t.name, e.name);
    EXPECT_EQ(t.tool, e.tool);
    EXPECT_EQ(t.category, e.category);
    EXPECT_FALSE(t.description.empty());
    // The bounds are inclusive and count bytes, not characters.
    EXPECT_GE(t.content.size(), 550u);
    EXPECT_LE(t.content.size(), 1300u);
    EXPECT_EQ(t.content.back(), '\n');
    // The table's C strings are turned into std::string first, so that the comparison is of text
    // and not of pointers.
    EXPECT_EQ(Headings(t.content), std::vector<std::string>(e.headings.begin(), e.headings.end()));
    auto fm = ParseFrontmatter(t.content);
    if (e.fm_name) {
      EXPECT_TRUE(HasPrefix(t.content, "---\n"));
      EXPECT_EQ(fm.fields["name"], e.fm_name);
      EXPECT_FALSE(fm.fields["description"].empty());
    } else {
      // No "---" anywhere, so a given name never adds a block.
      EXPECT_EQ(t.content.find("---"), std::string::npos);
    }
  }
  // The checks from here on pick templates by position: 0 is the React agent, 8 the Kiro steering
  // file and 9 the Codex agent. Inserting a template earlier in the gallery shifts these, as it
  // does the indexes used by the tests below.
  EXPECT_EQ(all[0].description, "A Claude Code agent specialised for React/TypeScript projects");
  EXPECT_EQ(ParseFrontmatter(all[8].content).fields["inclusion"], "auto");
  EXPECT_NE(all[8].content.find("Describe your project here."), std::string::npos);
  Json j = ToJson(all[9]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the JSON object has to keep its keys in the order they were
  // inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "tool", "category", "content"}));
}

// A given name on a template with frontmatter replaces the name field, here Project Steering by My
// Steering, and the block is written again with its keys sorted: description, inclusion, name. The
// body is not renamed, so its first heading still reads Project Steering.
TEST(Templates, NamedKiroSteeringRebuildsTheBlockInKeyOrder) {
  TempHome home;
  std::string path = home / "proj/.kiro/steering/my-steering.md";
  FakeClock clock(4242);
  auto s = CreateFromTemplate("kiro-steering", "My Steering", path, clock);
  ASSERT_TRUE(s) << s.error();
  std::string text = ReadFile(path).value_or("");
  EXPECT_TRUE(HasPrefix(text,
                        "---\ndescription: Kiro steering file for project conventions\ninclusion: auto\n"
                        "name: My Steering\n---\n# Project Steering\n\n## Project Overview\n"))
      << text;
  // The template itself ends in a newline; rebuilding the block drops it. This is how a rebuilt
  // file differs at its end from one written unchanged.
  EXPECT_FALSE(HasSuffix(text, "\n"));
  EXPECT_EQ(s->name, "My Steering");
  EXPECT_EQ(s->tool, "kiro");
  EXPECT_EQ(s->tools, std::vector<std::string>{"kiro"});
  // The template's own category, rule, is not carried over to the new skill.
  EXPECT_EQ(s->category, "");
  EXPECT_EQ(s->content, text);
  EXPECT_EQ(s->size, static_cast<int64_t>(text.size()));
  // The time comes from the clock passed in, which makes the value exact.
  EXPECT_EQ(s->modified, 4242);
  EXPECT_EQ(s->path, path);
  EXPECT_EQ(s->real_path, path);
  EXPECT_EQ(s->frontmatter.at("inclusion"), "auto");
  EXPECT_EQ(s->id.size(), 36u);
  auto st = Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0644u);
}

TEST(Templates, EmptyNameWritesTheTemplateByteForByte) {
  TempHome home;
  std::string path = home / "a/react.md";
  auto s = CreateFromTemplate("claude-agent-react", "", path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(ReadFile(path).value_or(""), GetTemplates()[0].content);
  // With no name given, the record takes its name from the template's frontmatter.
  EXPECT_EQ(s->name, "React Agent");
}

TEST(Templates, TemplateWithoutFrontmatterIsWrittenUnchanged) {
  TempHome home;
  std::string path = home / ".cursor/rules/py.mdc";
  auto s = CreateFromTemplate("cursor-rule-python", "My Python", path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(ReadFile(path).value_or(""), GetTemplates()[6].content);
  // There is no block to hold the name, so it appears in the returned record only and the file
  // does not mention it.
  EXPECT_EQ(s->name, "My Python");
  EXPECT_TRUE(s->frontmatter.empty());
  EXPECT_EQ(s->tool, "cursor");
}

// Three failures: an unknown template id, a target that already exists, and a parent directory
// that cannot be made. The existing file must keep its contents, so creation never serves as an
// overwrite.
TEST(Templates, FailuresWriteNothing) {
  TempHome home;
  std::string path = home / "x/new.md";
  auto missing = CreateFromTemplate("no-such", "n", path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "template not found: no-such");
  EXPECT_FALSE(Exists(path));

  std::string existing = home.Write("x/old.md", "mine");
  auto taken = CreateFromTemplate("codex-agent", "n", existing);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "file already exists: " + existing);
  EXPECT_EQ(ReadFile(existing).value_or(""), "mine");

  // A regular file stands where the parent directory should be. The error names that parent and
  // not the requested file.
  home.Write("blocker", "a file");
  auto nodir = CreateFromTemplate("codex-agent", "n", home / "blocker/new.md");
  ASSERT_FALSE(nodir);
  EXPECT_EQ(nodir.error(), "create directory: mkdir " + (home / "blocker") + ": not a directory");
}

}  // namespace
}  // namespace qb::skills
