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

namespace qb::skills {

namespace {

constexpr const char* kClaudeReact = R"(---
name: React Agent
description: Claude Code agent for React/TypeScript development
---

# React Agent

You are a senior frontend engineer who builds React applications in TypeScript.

## Stack

- React 18 with function components and hooks
- TypeScript in strict mode
- Vite for builds, Vitest and Testing Library for tests

## Conventions

- One component per file, named after the file
- Keep state as close as possible to where it is used
- Derive values during render instead of copying props into state

## Code Style

- Prefer named exports over default exports
- Type props with an interface; avoid `any`
- Keep components small; extract hooks when logic grows

## Testing

- Test behaviour the user can see, not implementation details
- Query elements by role and label before test ids
- Cover loading, empty and error states

## Error Handling

- Wrap feature areas in error boundaries
- Show the user a clear message and a way to retry
- Never swallow a rejected promise silently
)";

constexpr const char* kClaudePython = R"(---
name: Python Agent
description: Claude Code agent for Python development
---

# Python Agent

You are a senior backend engineer who writes clean, well-tested Python.

## Stack

- Python 3.11 or newer
- FastAPI or Django for web services
- pytest for tests, ruff for linting and formatting

## Code Style

- Follow PEP 8 and keep functions short
- Add type hints to every public function
- Prefer dataclasses or Pydantic models over loose dicts

## Architecture

- Keep I/O at the edges and business logic in plain functions
- Group code by feature, not by technical layer
- Inject dependencies instead of importing global clients

## Testing

- Write a failing test before fixing a bug
- Use fixtures for shared setup and keep tests independent
- Mock only what crosses a process boundary

## Error Handling

- Raise specific exceptions with helpful messages
- Catch exceptions only where you can handle them
- Log failures once, with context, at the boundary
)";

constexpr const char* kClaudeGo = R"(---
name: Go Agent
description: Claude Code agent for Go development
---

# Go Agent

You are a senior backend engineer who writes idiomatic, simple Go.

## Stack

- Go 1.22 or newer with modules
- The standard library first; small, well-known packages after
- go test and go vet in every change

## Code Style

- Run gofmt; follow Effective Go naming
- Keep interfaces small and define them where they are used
- Return early instead of nesting conditions

## Architecture

- Organise packages by domain, not by layer
- Pass context.Context as the first argument of blocking calls
- Keep main small; wire dependencies explicitly

## Error Handling

- Return errors as values; never panic for expected failures
- Wrap errors with context using fmt.Errorf and %w
- Check every error, including those of Close

## Testing

- Prefer table-driven tests
- Use t.Helper in helpers and t.TempDir for files

## Concurrency

- Never start a goroutine without knowing how it stops
- Protect shared state with a mutex or confine it to one goroutine
)";

constexpr const char* kClaudeGeneral = R"(---
name: General Agent
description: General-purpose Claude Code agent
---

# General Agent

You are a senior software engineer who helps with any part of a codebase.

## Approach

- Read the surrounding code before changing it
- Ask when a requirement is unclear instead of guessing
- Make the smallest change that solves the problem

## Code Quality

- Match the style and conventions already in the project
- Prefer clear names over comments that explain unclear ones
- Remove dead code rather than commenting it out

## Testing

- Add or update tests with every behaviour change
- Run the existing test suite before calling a task done
- Cover the edge cases, not only the happy path

## Error Handling

- Handle failures where they can be handled, report them elsewhere
- Give error messages that say what failed and why

## Documentation

- Update the README when setup or usage changes
- Explain why in comments; the code already says what
)";

constexpr const char* kCursorNextjs = R"(# Next.js Rules

You are an expert in Next.js, React and TypeScript.

## Framework Conventions

- Use the App Router and the app directory
- Make components Server Components unless they need the browser
- Mark client components with "use client" at the top of the file

## Data Fetching

- Fetch data in Server Components, close to where it is used
- Use Server Actions for mutations
- Set caching and revalidation explicitly for every fetch

## Styling

- Use Tailwind CSS utility classes
- Keep design tokens in the Tailwind configuration

## Performance

- Use next/image for images and next/font for fonts
- Load heavy client code with dynamic imports
- Keep client bundles small; move logic to the server

## File Structure

- Route segments in app/, shared UI in components/
- Helpers and clients in lib/
- Co-locate tests with the code they cover
)";

constexpr const char* kCursorTypescript = R"(# TypeScript Rules

You are an expert in TypeScript and modern JavaScript tooling.

## Type Safety

- Enable strict mode and keep it on
- Never use `any`; use `unknown` and narrow it
- Model states with discriminated unions

## Code Style

- Prefer const and readonly data
- Use named exports
- Keep functions pure where possible

## Error Handling

- Throw Error subclasses with clear messages
- Return result objects for expected failures
- Validate external input at the boundary, for example with zod

## Patterns

- Prefer composition over inheritance
- Keep modules small with one responsibility
- Use generics to remove duplication, not to show off

## Testing

- Write unit tests with Vitest or Jest
- Type-check tests as strictly as production code
- Test public behaviour rather than private helpers
)";

constexpr const char* kCursorPython = R"(# Python Rules

You are an expert in Python and its standard tooling.

## Style

- Follow PEP 8; format with ruff or black
- Use type hints everywhere and check them with mypy
- Prefer f-strings for formatting

## Architecture

- Keep modules focused on one responsibility
- Separate pure logic from I/O
- Use dependency injection for external services

## Best Practices

- Use pathlib for file paths
- Use context managers for resources
- Prefer comprehensions over map and filter with lambdas

## Error Handling

- Raise specific exceptions, never a bare Exception
- Do not use bare except clauses
- Add context when re-raising with raise ... from

## Testing

- Use pytest with plain assert statements
- Parametrize tests instead of copying them
- Keep tests fast and independent of each other
)";

constexpr const char* kGemini = R"(# Gemini CLI Agent

## General Instructions

- Read the relevant files before proposing a change
- Explain the plan briefly, then make the change
- Keep changes focused on the task at hand
- Ask before deleting files or running destructive commands

## Coding Style

- Follow the conventions already used in the repository
- Use descriptive names for variables and functions
- Keep functions short and focused
- Add comments only where the intent is not obvious

## Error Handling

- Check the result of every operation that can fail
- Report errors with enough context to act on them
- Do not hide failures behind default values

## Testing

- Run the existing tests after each change
- Add tests for new behaviour and for fixed bugs
- Keep test data small and readable
)";

constexpr const char* kKiroSteering = R"(---
name: Project Steering
description: Kiro steering file for project conventions
inclusion: auto
---

# Project Steering

## Project Overview

- Describe your project here.
- Who are the users and what problem does it solve?

## Tech Stack

- List the languages, frameworks and main libraries here.
- Note the versions that matter.

## Coding Conventions

- Describe naming, formatting and linting rules here.
- Mention patterns to prefer and patterns to avoid.

## File Structure

- Describe the main directories and what belongs in each.

## Testing

- Describe how to run the tests and what must be covered.

## Deployment

- Describe how the project is built and deployed.
- List the environments and how to reach them.
)";

constexpr const char* kCodex = R"(# Codex Agent

## Instructions

- You are a senior software engineer working in this repository.
- Read the task and the related code before writing anything.
- Work in small steps and verify each one.

## Approach

- Find the existing patterns and follow them
- Prefer simple solutions over clever ones
- Run the build and the tests before finishing

## Code Quality

- Keep functions small and names descriptive
- Handle errors explicitly; do not ignore them
- Avoid new dependencies unless they are clearly needed
- Leave the code cleaner than you found it

## Communication

- Summarise what you changed and why
- Point out assumptions and open questions
- Mention anything you could not verify
)";

std::vector<SkillTemplate> BuildTemplates() {
  return {
      {"claude-agent-react", "Claude Code Agent (React)", "A Claude Code agent specialised for React/TypeScript projects",
       "claude-code", "agent", kClaudeReact},
      {"claude-agent-python", "Claude Code Agent (Python)", "A Claude Code agent for Python backend development",
       "claude-code", "agent", kClaudePython},
      {"claude-agent-go", "Claude Code Agent (Go)", "A Claude Code agent for Go backend development", "claude-code",
       "agent", kClaudeGo},
      {"claude-agent-general", "Claude Code Agent (General)", "A general-purpose Claude Code agent", "claude-code",
       "agent", kClaudeGeneral},
      {"cursor-rule-nextjs", "Cursor Rule (Next.js)", "Cursor rules for Next.js App Router projects", "cursor", "rule",
       kCursorNextjs},
      {"cursor-rule-typescript", "Cursor Rule (TypeScript)", "Cursor rules for TypeScript projects", "cursor", "rule",
       kCursorTypescript},
      {"cursor-rule-python", "Cursor Rule (Python)", "Cursor rules for Python projects", "cursor", "rule",
       kCursorPython},
      {"gemini-agent", "Gemini CLI Agent", "A Gemini CLI agent configuration", "gemini-cli", "agent", kGemini},
      {"kiro-steering", "Kiro Steering File", "A Kiro steering file for project guidance", "kiro", "rule",
       kKiroSteering},
      {"codex-agent", "Codex Agent", "An OpenAI Codex agent configuration", "codex", "agent", kCodex},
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

const std::vector<SkillTemplate>& GetTemplates() {
  static const std::vector<SkillTemplate> templates = BuildTemplates();
  return templates;
}

Result<Skill> CreateFromTemplate(const std::string& id, const std::string& name, const std::string& path,
                                 const Clock& clock) {
  const SkillTemplate* tpl = nullptr;
  for (const auto& t : GetTemplates()) {
    if (t.id == id) {
      tpl = &t;
      break;
    }
  }
  if (!tpl) return Fail("template not found: " + id);

  std::string content = tpl->content;
  if (!name.empty() && content.find("---") != std::string::npos) {
    ParsedFrontmatter parsed = ParseFrontmatter(content);
    parsed.fields["name"] = name;
    content = ReplaceFrontmatter(parsed.body, parsed.fields);
  }

  if (auto c = CheckNewFileName(path); !c) return Fail(c.error());
  if (auto st = MakeDirs(Dir(path), 0755); !st) return Wrap("create directory", st.error());
  bool taken = false;
  if (auto r = CreateUserFile(path, content, 0644, &taken); !r) {
    if (taken) return Fail(r.error());
    return Wrap("write file", r.error());
  }

  Skill s;
  s.id = NewUuid();
  s.frontmatter = ParseFrontmatter(content).fields;
  auto n = s.frontmatter.find("name");
  s.name = n != s.frontmatter.end() && !n->second.empty() ? n->second : name;
  s.path = path;
  s.real_path = RealPathOr(path);
  s.tool = tpl->tool;
  s.tools = {tpl->tool};
  s.content = content;
  s.modified = clock.NowUnix();
  s.size = static_cast<int64_t>(content.size());
  return s;
}

}  // namespace qb::skills
