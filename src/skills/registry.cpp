/*
 * Decides from a path alone which tool a file belongs to and what kind of file it is, and supplies
 * the fixed tool table and default names that go with it. Classify lower-cases the path and passes
 * it to ClassifyLowered, where ordered tests on the base name, its suffix and directory fragments
 * give the answer. A caller that has already lowered the path can go straight to ClassifyLowered.
 */
#include "skills/registry.h"

#include "skills/text.h"

namespace qb::skills {

Json ToJson(const ToolMeta& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["label"] = m.label;
  j["color"] = m.color;
  j["icon"] = m.icon;
  return j;
}

const std::vector<ToolMeta>& KnownTools() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<ToolMeta> tools = {
      {"claude-code", "Claude Code", "#d4772c", "\u2B21"},
      {"gemini-cli", "Gemini CLI", "#4285f4", "\u25C7"},
      {"cursor", "Cursor", "#5c8af0", "\u25C8"},
      {"kiro", "Kiro", "#ff9900", "\u25ED"},
      {"windsurf", "Windsurf", "#3ecf8e", "\u25CE"},
      {"copilot", "Copilot", "#f0c040", "\u25C9"},
      {"aider", "Aider", "#c084fc", "\u25C6"},
      {"amp", "Amp", "#f97316", "\u25B2"},
      {"codex", "Codex", "#38bdf8", "\u25D0"},
  };
  return tools;
}

// Accepting a name does not settle its tool: "copilot-instructions.md" passes here, yet
// ClassifyLowered gives "unknown" for it outside "/.github/".
bool IsKnownFileName(std::string_view n) {
  return n == "claude.md" || n == "gemini.md" || n == ".cursorrules" || n == ".cursorignore" ||
         n == ".windsurfrules" || n == "copilot-instructions.md" || n == ".aider.conf.yml" ||
         n == "aider.conventions.md" || n == "agents.md";
}

// The first matching test wins, so the order of the lines is part of the result.
ClassificationView ClassifyLowered(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view b = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Needles start with "/", so a directory must have something before it: "/h/.claude/agents/x.md"
  // is an agent, while the relative ".claude/agents/x.md" ends as "unknown".
  auto has = [&](std::string_view needle) { return p.find(needle) != std::string_view::npos; };
  // The size test comes first because the unsigned subtraction would wrap for a base name shorter
  // than the suffix.
  auto ends = [&](std::string_view suf) { return b.size() >= suf.size() && b.substr(b.size() - suf.size()) == suf; };
  bool md = ends(".md");

  // Ahead of the directory tests, so "/h/.claude/agents/claude.md" is config and not an agent.
  if (b == "claude.md") return {"claude-code", "config"};
  if ((b == "settings.json" || b == "settings.local.json") && has("/.claude/")) return {"claude-code", "config"};
  if (b == ".claude.json") return {"claude-code", "config"};
  if (md && has("/.claude/agents/")) return {"claude-code", "agent"};
  if (md && has("/.claude/commands/")) return {"claude-code", "command"};
  if ((md && has("/.claude/plugins/")) || (b == "skill.md" && has("/.claude/skills/"))) return {"claude-code", "skill"};
  if (b == "gemini.md" || (b == "settings.json" && has("/.gemini/"))) return {"gemini-cli", "config"};
  if (md && has("/.gemini/agents/")) return {"gemini-cli", "agent"};
  if (md && has("/.kiro/steering/")) return {"kiro", "rule"};
  if (ends(".json") && has("/.kiro/agents/")) return {"kiro", "agent"};
  if (b == "mcp.json" && has("/.kiro/settings/")) return {"kiro", "config"};
  if (b == ".cursorrules" || b == ".cursorignore" || (ends(".mdc") && has("/.cursor/rules/"))) return {"cursor", "rule"};
  if (b == "mcp.json" && has("/.cursor/")) return {"cursor", "config"};
  if (b == ".windsurfrules") return {"windsurf", "rule"};
  if (b == "copilot-instructions.md" && has("/.github/")) return {"copilot", "config"};
  if (md && has("/.github/agents/")) return {"copilot", "agent"};
  if (b == ".aider.conf.yml") return {"aider", "config"};
  if (b == "aider.conventions.md") return {"aider", "rule"};
  if (md && has("/.amp/skills/")) return {"amp", "skill"};
  if (b == "settings.json" && (has("/.amp/") || has("/.config/amp/"))) return {"amp", "config"};
  if (ends(".toml") && has("/.codex/agents/")) return {"codex", "agent"};
  // "agents.md" counts in any directory, but only after the tests above:
  // "/p/.github/agents/agents.md" is already a copilot agent.
  if ((b == "config.toml" && has("/.codex/")) || b == "agents.md") return {"codex", "config"};
  // The category is filled in even here, so callers must test the tool to recognise a miss.
  return {"unknown", "config"};
}

Classification Classify(std::string_view path) {
  std::string lower = LowerText(path);
  ClassificationView v = ClassifyLowered(lower);
  return {std::string(v.tool), std::string(v.category)};
}

// Tools without a branch, amp among them, get the last name.
std::string DefaultFilename(std::string_view tool) {
  if (tool == "claude-code") return "CLAUDE.md";
  if (tool == "gemini-cli") return "GEMINI.md";
  if (tool == "cursor") return ".cursorrules";
  if (tool == "kiro") return "steering.md";
  if (tool == "windsurf") return ".windsurfrules";
  if (tool == "copilot") return "copilot-instructions.md";
  if (tool == "aider") return "aider.conventions.md";
  if (tool == "codex") return "AGENTS.md";
  return "skill.md";
}

// The result is relative, and empty for tools without a branch, claude-code included.
std::string DefaultSubdir(std::string_view tool) {
  if (tool == "amp") return ".amp/skills";
  if (tool == "kiro") return ".kiro/steering";
  if (tool == "cursor") return ".cursor/rules";
  if (tool == "copilot") return ".github";
  return "";
}

}  // namespace qb::skills
