// The record of one scanned file, exactly as the page receives it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qb::skills {

// One file beside a folder skill's SKILL.md.
struct AuxFile {
  std::string path;
  std::string rel_path;  // "/"-separated, relative to the skill's directory
  std::string type;      // "markdown", "script", "code" or "other"
};

struct Skill {
  std::string id;  // fresh v4 UUID on every scan; the path is the stable key
  std::string name;
  std::string path;
  std::string real_path;
  std::string tool;
  std::vector<std::string> tools;
  std::string category;
  std::string content;
  std::map<std::string, std::string> frontmatter;  // never null in JSON
  int64_t modified = 0;
  int64_t size = 0;
  std::string directory;
  std::optional<std::vector<AuxFile>> auxiliary_files;  // null unless a folder skill with files
  // FileVersion of the bytes read, which a save can name to refuse
  // overwriting a file changed since.
  std::string version;
  // For a copy that "Keep both" wrote beside a file: that file's path.
  // Sent as "conflictOf" only when set.
  std::string conflict_of;
};

Json ToJson(const AuxFile& a);
// By value: callers that are done with the records move them in, and their
// texts are not copied.
Json ToJson(Skill s);
// A scan result: null when empty, as the page expects.
Json ToJson(std::vector<Skill> list);

}  // namespace qb::skills
