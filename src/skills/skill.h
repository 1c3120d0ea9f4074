// The record of one scanned file, exactly as the page receives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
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

// A file's text as read and what follows from the text alone, shared by the
// scan cache and the records made from it, so that a rescan copies none of it.
struct FileText {
  std::string content;
  std::map<std::string, std::string> frontmatter;
  std::string version;
  // `"content":...,"frontmatter":{...}` exactly as in the record's JSON, or
  // "" when not written yet.
  std::string json;
  // Whether `content` is all ASCII, found once when read, so that a search
  // of a kept text need not pass over it to learn that.
  bool ascii = false;
};

// Fills `t.json` from its other fields.
void EncodeFileText(FileText& t);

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
  // When set (a scan asked to share what it read), the record's content,
  // frontmatter and version are this text's, and the three fields above
  // stay empty; read them through the accessors below.
  std::shared_ptr<const FileText> text;

  std::string_view Content() const { return text ? std::string_view(text->content) : std::string_view(content); }
  const std::map<std::string, std::string>& Frontmatter() const { return text ? text->frontmatter : frontmatter; }
  std::string_view Version() const { return text ? std::string_view(text->version) : std::string_view(version); }
};

Json ToJson(const AuxFile& a);
// By value: callers that are done with the records move them in, and their
// texts are not copied.
Json ToJson(Skill s);
// A scan result: null when empty, as the page expects.
Json ToJson(std::vector<Skill> list);

// The compact JSON text of ToJson(list), byte for byte, written straight
// from the records: a shared text's encoded part is copied as it stands.
// `room` spaces come first, space a caller may write its own prefix into.
std::string EncodeSkillList(const std::vector<Skill>& list, size_t room = 0);

}  // namespace qb::skills
