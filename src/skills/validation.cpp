/*
 * Turns skill records into warning lists and narrows them for display. ValidateAll runs
 * ValidateSkill on each record and files non-empty lists under the record's path; ShownWarnings
 * then takes such a map and uses CarriesFrontmatter to decide where missing-field warnings apply.
 * ShownWarnings matches the literal type strings that ValidateSkill pushes, so the two must change
 * together.
 */
#include "skills/validation.h"

#include "core/paths.h"
#include "skills/registry.h"
#include "skills/text.h"

namespace qb::skills {

Json ToJson(const ValidationWarning& w) {
  Json j = Json::object();
  j["path"] = w.path;
  j["type"] = w.type;
  j["message"] = w.message;
  return j;
}

std::vector<ValidationWarning> ValidateSkill(const Skill& s) {
  std::vector<ValidationWarning> out;
  // A file of white space alone counts as empty too. Returning here keeps the missing-field tests
  // from adding to it.
  if (s.size == 0 || TrimUnicodeSpace(s.Content()).empty()) {
    out.push_back({s.path, "empty-file", "File is empty"});
    return out;
  }
  if (s.size > kLargeFileBytes)
    out.push_back({s.path, "large-file", "File exceeds 100KB \u2014 may be slow to sync or edit"});
  std::string_view c = s.Content();
  // The search starts after the opening dashes, so they cannot close themselves: "---\nname: x" is
  // flagged, "---\nname: x\n---" is not.
  if (c.substr(0, 3) == "---" && c.substr(3).find("\n---") == std::string_view::npos)
    out.push_back({s.path, "malformed-frontmatter", "Frontmatter block is not closed (missing closing ---)"});
  // A key that is present with an empty value counts as missing.
  auto missing = [&](const char* key) {
    auto it = s.Frontmatter().find(key);
    return it == s.Frontmatter().end() || it->second.empty();
  };
  if (missing("name")) out.push_back({s.path, "missing-name", "No 'name' field in frontmatter"});
  if (missing("description"))
    out.push_back({s.path, "missing-description", "No 'description' field in frontmatter"});
  return out;
}

ValidationMap ValidateAll(const std::vector<Skill>& skills) {
  ValidationMap m;
  for (const Skill& s : skills) {
    std::vector<ValidationWarning> w = ValidateSkill(s);
    if (!w.empty()) m[s.path] = std::move(w);
  }
  return m;
}

Json ToJson(const ValidationMap& m) {
  Json j = Json::object();
  for (const auto& [path, list] : m) {
    Json arr = Json::array();
    for (const ValidationWarning& w : list) arr.push_back(ToJson(w));
    j[path] = std::move(arr);
  }
  return j;
}

bool CarriesFrontmatter(std::string_view path) {
  std::string category = Classify(path).category;
  if (category != "agent" && category != "command" && category != "skill") return false;
  return Lower(Ext(path)) == ".md";
}

ValidationMap ShownWarnings(ValidationMap all) {
  for (auto it = all.begin(); it != all.end();) {
    if (!CarriesFrontmatter(it->first))
      std::erase_if(it->second, [](const ValidationWarning& w) {
        return w.type == "missing-name" || w.type == "missing-description";
      });
    // erase returns the next valid iterator; advancing an erased one would be undefined.
    it = it->second.empty() ? all.erase(it) : std::next(it);
  }
  return all;
}

}  // namespace qb::skills
