// Operations on single skill files: create with a starter text, read for the
// editor (home directory only), duplicate beside itself, rewrite frontmatter,
// save, delete, rename, reveal in the file manager. Stateless; errors carry the exact
// texts the page shows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "skills/skill.h"

namespace qb::app {

struct ReadSkillFileResult {
  std::string content;
  int64_t size = 0;
  std::string language;
  std::string version;  // FileVersion of what was read
};
Json ToJson(const ReadSkillFileResult& r);

// Starter text of a new file of `tool` named `name`.
std::string GenerateTemplate(const std::string& tool, const std::string& name);

// With `expected` (the version the page loaded), refuses with "file changed
// on disk: PATH" when the file is not that version any more, and answers the
// version written. Without it, overwrites as always (and answers "").
Result<std::string> SaveSkill(const std::string& path, const std::string& content,
                              const std::optional<std::string>& expected = std::nullopt);
Result<skills::Skill> CreateSkill(const std::string& path, const std::string& tool, const std::string& name);
Status DeleteSkill(const std::string& path);
Result<ReadSkillFileResult> ReadSkillFile(const std::string& path);
std::string ClassifyLanguageForReadFile(const std::string& path);
Result<skills::Skill> DuplicateSkill(const std::string& path);
// The first free "-copy" name beside `path`, or an error when 99 are taken.
Result<std::string> DeriveCopyPath(const std::string& path);
// `expected` as for SaveSkill.
Result<std::string> UpdateSkillMetadata(const std::string& path, const std::map<std::string, std::string>& fields,
                                        const std::optional<std::string>& expected = std::nullopt);
// Renames a scanned file to `new_name` (one path element, beside it), or for
// a skill folder ("skills/NAME/SKILL.md") the folder. Never overwrites:
// "file already exists: NEW". Both the old and the new place must be scanned
// (by `scan_dirs` or the tools' own places), so a rename never hides a file.
// Answers the file's new path.
Result<std::string> RenameSkill(const std::string& path, const std::string& new_name,
                                const std::vector<std::string>& scan_dirs);
// Starts "xdg-open" on the parent directory, without a shell or waiting.
Status RevealInFinder(const std::string& path);

}  // namespace qb::app
