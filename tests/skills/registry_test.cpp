/*
 * Checks the fixed knowledge about tools: which tool and category a path belongs to, the list of
 * known tools, the recognised file names, and the default file and folder for a new skill.
 * Classify is given paths that need not exist, so the results rest on the path text alone. The
 * tables act as the specification, and a change to a rule should show up as a changed row.
 */
#include "skills/registry.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace qb::skills {
namespace {

// One path with the tool and category expected for it; "unknown" with "config" is the result when
// no rule applies.
struct ClassifyCase {
  const char* path;
  const char* tool;
  const char* category;
};

TEST(Classify, Table) {
  // Many rows guard the precedence between rules. AGENTS.md is codex config in a plain repository
  // but an agent inside .claude/agents, whereas CLAUDE.md stays claude-code config even inside
  // .github/agents. Likewise settings.json in an agents folder is config, while reviewer.json in
  // .kiro/agents is an agent. Extensions matter too: .cursor/rules accepts .MDC but not .md, and
  // .claude/skills takes SKILL.md but not notes.md, although .amp/skills accepts b.md.
  const ClassifyCase cases[] = {
      {"/home/u/.claude/skills/pdf/SKILL.md", "claude-code", "skill"},
      {"/home/u/.claude/skills/pdf/Skill.MD", "claude-code", "skill"},
      {"/home/u/.claude/skills/pdf/notes.md", "unknown", "config"},
      {"/home/u/.claude/agents/settings.json", "claude-code", "config"},
      {"/home/u/.claude/settings.local.json", "claude-code", "config"},
      {"/home/u/.claude.json", "claude-code", "config"},
      {"/home/u/.claude/agents/AGENTS.md", "claude-code", "agent"},
      {"/home/u/.claude/commands/deploy.md", "claude-code", "command"},
      {"/home/u/.claude/plugins/x/y.md", "claude-code", "skill"},
      {"/work/repo/AGENTS.md", "codex", "config"},
      {"/home/u/.github/agents/CLAUDE.md", "claude-code", "config"},
      {"/home/u/.cursor/rules/style.MDC", "cursor", "rule"},
      {"/home/u/.cursor/rules/style.md", "unknown", "config"},
      {"/home/u/.cursor/mcp.json", "cursor", "config"},
      {"/home/u/.kiro/settings/mcp.json", "kiro", "config"},
      {"/home/u/mcp.json", "unknown", "config"},
      {"/home/u/.config/amp/settings.json", "amp", "config"},
      {"/home/u/.amp/settings.json", "amp", "config"},
      {"/home/u/.amp/skills/a/b.md", "amp", "skill"},
      {"/home/u/.gemini/settings.json", "gemini-cli", "config"},
      {"/home/u/.gemini/agents/x.md", "gemini-cli", "agent"},
      {"/home/u/settings.json", "unknown", "config"},
      {"/home/u/.kiro/agents/reviewer.json", "kiro", "agent"},
      {"/home/u/.kiro/steering/product.md", "kiro", "rule"},
      {"/home/u/.codex/agents/reviewer.toml", "codex", "agent"},
      {"/home/u/.codex/config.toml", "codex", "config"},
      {"/p/.cursorrules", "cursor", "rule"},
      {"/p/.CursorIgnore", "cursor", "rule"},
      {"/p/.windsurfrules", "windsurf", "rule"},
      {"/p/.github/copilot-instructions.md", "copilot", "config"},
      {"/p/copilot-instructions.md", "unknown", "config"},
      {"/p/.github/agents/helper.md", "copilot", "agent"},
      {"/p/.aider.conf.yml", "aider", "config"},
      {"/p/aider.conventions.md", "aider", "rule"},
      {"GEMINI.md", "gemini-cli", "config"},
      {"/p/.CLAUDE/AGENTS/x.MD", "claude-code", "agent"},  // letter case ignored everywhere
      {"/p/claude/agents/x.md", "unknown", "config"},        // the dot is part of the name
      {"/p/.claude/agentsx/y.md", "unknown", "config"},
  };
  for (const auto& c : cases) {
    Classification got = Classify(c.path);
    EXPECT_EQ(got.tool, c.tool) << c.path;
    EXPECT_EQ(got.category, c.category) << c.path;
  }
}

// Folding only ASCII letters would miss this path. The sign takes three bytes in UTF-8 and its
// lower-case form one, so the folded path is shorter than the original and offsets in one do not
// fit the other.
TEST(Classify, KelvinSignFoldsLikeK) {
  // U+212A lower-cases to an ASCII "k", so ".\u212Airo" is ".kiro".
  EXPECT_EQ(Classify("/h/.\u212Airo/steering/a.md").tool, "kiro");
}

TEST(Registry, NineToolsInOrderWithJson) {
  const auto& t = KnownTools();
  ASSERT_EQ(t.size(), 9u);
  // This order differs from that of the MCP rows and the plugin rows, so an index into one list
  // must not be used in another.
  const char* ids[] = {"claude-code", "gemini-cli", "cursor", "kiro", "windsurf", "copilot", "aider", "amp", "codex"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(t[i].id, ids[i]);
    // Sizes are in bytes: an icon is one character that takes three bytes in UTF-8, and a color is
    // "#" plus six hex digits.
    EXPECT_EQ(t[i].icon.size(), 3u);
    EXPECT_EQ(t[i].color.size(), 7u);
  }
  EXPECT_EQ(DumpJson(ToJson(t[0])), R"({"id":"claude-code","label":"Claude Code","color":"#d4772c","icon":"⬡"})");
  EXPECT_EQ(t[8].icon, "\u25D0");
}

TEST(Registry, KnownFileNames) {
  for (const char* n : {"claude.md", "gemini.md", ".cursorrules", ".cursorignore", ".windsurfrules",
                        "copilot-instructions.md", ".aider.conf.yml", "aider.conventions.md", "agents.md"})
    EXPECT_TRUE(IsKnownFileName(n)) << n;
  EXPECT_FALSE(IsKnownFileName("CLAUDE.md"));  // compared lower-cased by the caller
  // SKILL.md gets its meaning from the folder it lies in, so its name alone is not enough here.
  EXPECT_FALSE(IsKnownFileName("skill.md"));
}

TEST(Registry, DefaultFilenameAndSubdir) {
  // Tool ids are matched exactly, unlike paths in Classify: "Cursor" is not "cursor" and gets the
  // fallback "skill.md", as do an empty and an unknown id. For amp the same name is the expected
  // default.
  const std::pair<const char*, const char*> names[] = {
      {"claude-code", "CLAUDE.md"}, {"gemini-cli", "GEMINI.md"}, {"cursor", ".cursorrules"},
      {"kiro", "steering.md"}, {"windsurf", ".windsurfrules"}, {"copilot", "copilot-instructions.md"},
      {"aider", "aider.conventions.md"}, {"codex", "AGENTS.md"}, {"amp", "skill.md"},
      {"unknown", "skill.md"}, {"", "skill.md"}, {"Cursor", "skill.md"}};
  for (auto [tool, want] : names) EXPECT_EQ(DefaultFilename(tool), want) << tool;
  // An empty result covers both a known tool without a default folder, such as codex, and an id
  // that is not recognised, such as "AMP", so callers cannot tell the two apart by it.
  const std::pair<const char*, const char*> dirs[] = {
      {"amp", ".amp/skills"}, {"kiro", ".kiro/steering"}, {"cursor", ".cursor/rules"}, {"copilot", ".github"},
      {"claude-code", ""}, {"codex", ""}, {"", ""}, {"AMP", ""}};
  for (auto [tool, want] : dirs) EXPECT_EQ(DefaultSubdir(tool), want) << tool;
}

}  // namespace
}  // namespace qb::skills
