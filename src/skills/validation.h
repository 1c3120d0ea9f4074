// Warnings about scanned files: empty, oversized, an unclosed frontmatter
// block, missing name or description. Works on the records alone; reads
// nothing from disk.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "skills/skill.h"

namespace qb::skills {

struct ValidationWarning {
  std::string path;
  std::string type;     // "empty-file", "large-file", "malformed-frontmatter", ...
  std::string message;  // the fixed text of the type
};

Json ToJson(const ValidationWarning& w);

inline constexpr int64_t kLargeFileBytes = 102400;

// The warnings of one file, in the order of testing; an empty file gets
// "empty-file" alone.
std::vector<ValidationWarning> ValidateSkill(const Skill& skill);

using ValidationMap = std::map<std::string, std::vector<ValidationWarning>>;

// Keyed by path; files without warnings have no entry.
ValidationMap ValidateAll(const std::vector<Skill>& skills);
// Always an object ({} when every file passes), never null.
Json ToJson(const ValidationMap& m);

// Whether a file is meant to carry "name" and "description" in a frontmatter
// block: the Markdown agents, commands and skills. Configuration files
// (CLAUDE.md, settings.json, config.toml, ...), rules (.mdc, steering,
// .cursorrules) and agents written as JSON or TOML have no such fields by
// design, so "missing-name" and "missing-description" say nothing about them.
// An unclosed block is reported for every file.
bool CarriesFrontmatter(std::string_view path);

// The warnings a reader should see: `all` without the missing-field kinds of
// files that do not carry frontmatter; entries left empty are dropped.
ValidationMap ShownWarnings(ValidationMap all);

}  // namespace qb::skills
