#include "skills/skill.h"

namespace qb::skills {

Json ToJson(const AuxFile& a) {
  Json j = Json::object();
  j["path"] = a.path;
  j["relPath"] = a.rel_path;
  j["type"] = a.type;
  return j;
}

Json ToJson(const Skill& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["path"] = s.path;
  j["realPath"] = s.real_path;
  j["tool"] = s.tool;
  j["tools"] = s.tools;
  j["category"] = s.category;
  j["content"] = s.content;
  Json fm = Json::object();
  for (const auto& [k, v] : s.frontmatter) fm[k] = v;
  j["frontmatter"] = std::move(fm);
  j["modified"] = s.modified;
  j["size"] = s.size;
  j["directory"] = s.directory;
  if (s.auxiliary_files) {
    Json aux = Json::array();
    for (const AuxFile& a : *s.auxiliary_files) aux.push_back(ToJson(a));
    j["auxiliaryFiles"] = std::move(aux);
  } else {
    j["auxiliaryFiles"] = nullptr;
  }
  return j;
}

Json ToJson(const std::vector<Skill>& list) {
  if (list.empty()) return nullptr;
  Json j = Json::array();
  for (const Skill& s : list) j.push_back(ToJson(s));
  return j;
}

}  // namespace qb::skills
