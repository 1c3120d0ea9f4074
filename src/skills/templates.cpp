/*
 * Holds the built-in templates and creates new files from them. Creation looks up the template,
 * puts the name into its frontmatter, checks the path, makes the parent directories and writes the
 * file, and only then fills in the record it returns. An unknown id or a refused path ends the
 * call before the disk is changed.
 */
#include "skills/templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_names.h"
#include "core/safe_write.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "skills/frontmatter.h"
#include "texts/embedded_texts.h"

namespace qb::skills {

namespace {

// The texts are data/templates/ID.md, embedded at build time.
std::vector<SkillTemplate> BuildTemplates() {
  // Each entry copies its embedded text into a string of its own. The first value is the id that
  // CreateFromTemplate looks up, and the order here is the order callers see.
  return {
      {"claude-agent-react", "Claude Code Agent (React)", "A Claude Code agent specialised for React/TypeScript projects",
       "claude-code", "agent", std::string(texts::kText_claude_agent_react)},
      {"claude-agent-python", "Claude Code Agent (Python)", "A Claude Code agent for Python backend development",
       "claude-code", "agent", std::string(texts::kText_claude_agent_python)},
      {"claude-agent-go", "Claude Code Agent (Go)", "A Claude Code agent for Go backend development", "claude-code",
       "agent", std::string(texts::kText_claude_agent_go)},
      {"claude-agent-general", "Claude Code Agent (General)", "A general-purpose Claude Code agent", "claude-code",
       "agent", std::string(texts::kText_claude_agent_general)},
      {"cursor-rule-nextjs", "Cursor Rule (Next.js)", "Cursor rules for Next.js App Router projects", "cursor", "rule",
       std::string(texts::kText_cursor_rule_nextjs)},
      {"cursor-rule-typescript", "Cursor Rule (TypeScript)", "Cursor rules for TypeScript projects", "cursor", "rule",
       std::string(texts::kText_cursor_rule_typescript)},
      {"cursor-rule-python", "Cursor Rule (Python)", "Cursor rules for Python projects", "cursor", "rule",
       std::string(texts::kText_cursor_rule_python)},
      {"gemini-agent", "Gemini CLI Agent", "A Gemini CLI agent configuration", "gemini-cli", "agent",
       std::string(texts::kText_gemini_agent)},
      {"kiro-steering", "Kiro Steering File", "A Kiro steering file for project guidance", "kiro", "rule",
       std::string(texts::kText_kiro_steering)},
      {"codex-agent", "Codex Agent", "An OpenAI Codex agent configuration", "codex", "agent",
       std::string(texts::kText_codex_agent)},
  };
}

}  // namespace

Json ToJson(const SkillTemplate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  j["tool"] = t.tool;
  j["category"] = t.category;
  j["content"] = t.content;
  return j;
}

Json ToJson(const std::vector<SkillTemplate>& list) {
  Json a = Json::array();
  for (const auto& t : list) a.push_back(ToJson(t));
  return a;
}

// The list is built on the first call, which the language makes safe across threads, and is never
// changed afterwards, so references into it stay valid while the program runs.
const std::vector<SkillTemplate>& GetTemplates() {
  static const std::vector<SkillTemplate> templates = BuildTemplates();
  return templates;
}

Result<Skill> CreateFromTemplate(const std::string& id, const std::string& name, const std::string& path,
                                 const Clock& clock) {
  const SkillTemplate* tpl = nullptr;
  // Ids are compared exactly, including letter case. The pointer can outlive the loop because it
  // points into the static list.
  for (const auto& t : GetTemplates()) {
    if (t.id == id) {
      tpl = &t;
      break;
    }
  }
  if (!tpl) return Fail("template not found: " + id);

  std::string content = tpl->content;
  // With an empty name, or a text without "---" anywhere, the template is written byte for byte
  // and never goes through parsing and rebuilding.
  if (!name.empty() && content.find("---") != std::string::npos) {
    ParsedFrontmatter parsed = ParseFrontmatter(content);
    // Replaces the name if there is one and adds it otherwise.
    parsed.fields["name"] = name;
    content = ReplaceFrontmatter(parsed.body, parsed.fields);
  }

  // Checked before MakeDirs so that a refused name leaves no new directories behind.
  if (auto c = CheckNewFileName(path); !c) return Fail(c.error());
  if (auto st = MakeDirs(Dir(path), 0755); !st) return Wrap("create directory", st.error());
  // Separates a path already in use from other write failures: its message is returned as it
  // stands, while the others gain the "write file" prefix.
  bool taken = false;
  if (auto r = CreateUserFile(path, content, 0644, &taken); !r) {
    if (taken) return Fail(r.error());
    return Wrap("write file", r.error());
  }

  Skill s;
  s.id = NewUuid();
  // Parsed from the text just written, not from the template, so the record shows the name that
  // went into the file.
  s.frontmatter = ParseFrontmatter(content).fields;
  auto n = s.frontmatter.find("name");
  // A missing or empty frontmatter name falls back to the argument, which may itself be empty.
  s.name = n != s.frontmatter.end() && !n->second.empty() ? n->second : name;
  s.path = path;
  s.real_path = RealPathOr(path);
  s.tool = tpl->tool;
  s.tools = {tpl->tool};
  s.content = content;
  // This is the clock's time, not the file's own timestamp, so the two can differ slightly.
  s.modified = clock.NowUnix();
  s.size = static_cast<int64_t>(content.size());
  return s;
}

}  // namespace qb::skills
