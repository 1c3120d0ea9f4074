// Warnings about scanned files: empty, oversized, an unclosed frontmatter
// block, missing name or description. Works on the records alone; reads
// nothing from disk.
#pragma once

#include <map>
#include <string>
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

}  // namespace qb::skills
