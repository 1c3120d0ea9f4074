// The built-in template gallery: ten ready-made instruction files, and
// writing one of them to a new path with the user's name put into its
// frontmatter. Creating never overwrites an existing file and emits no event.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "skills/skill.h"

namespace qb::skills {

struct SkillTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::string tool;
  std::string category;
  std::string content;  // the whole file text
};

// Keys "id", "name", "description", "tool", "category", "content".
Json ToJson(const SkillTemplate& t);
// Always an array.
Json ToJson(const std::vector<SkillTemplate>& list);

// The ten templates in gallery order.
const std::vector<SkillTemplate>& GetTemplates();

// Writes template `id` to `path` (parents created) and returns its record.
// A non-empty `name` replaces the frontmatter name; the block is then
// rebuilt with its keys in ascending order directly before the body.
// Errors: "template not found: ID", "create directory: CAUSE",
// "file already exists: PATH" (the file is left untouched), "write file: CAUSE".
Result<Skill> CreateFromTemplate(const std::string& id, const std::string& name, const std::string& path,
                                 const Clock& clock = SystemClock());

}  // namespace qb::skills
