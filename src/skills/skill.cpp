#include "skills/skill.h"

namespace qb::skills {

Json ToJson(const AuxFile& a) {
  Json j = Json::object();
  j["path"] = a.path;
  j["relPath"] = a.rel_path;
  j["type"] = a.type;
  return j;
}

Json ToJson(Skill s) {
  Json j = Json::object();
  j["id"] = std::move(s.id);
  j["name"] = std::move(s.name);
  j["path"] = std::move(s.path);
  j["realPath"] = std::move(s.real_path);
  j["tool"] = std::move(s.tool);
  j["tools"] = std::move(s.tools);
  j["category"] = std::move(s.category);
  j["content"] = std::move(s.content);
  Json fm = Json::object();
  for (auto& [k, v] : s.frontmatter) fm[k] = std::move(v);
  j["frontmatter"] = std::move(fm);
  j["modified"] = s.modified;
  j["size"] = s.size;
  j["directory"] = std::move(s.directory);
  if (s.auxiliary_files) {
    Json aux = Json::array();
    for (const AuxFile& a : *s.auxiliary_files) aux.push_back(ToJson(a));
    j["auxiliaryFiles"] = std::move(aux);
  } else {
    j["auxiliaryFiles"] = nullptr;
  }
  if (!s.version.empty()) j["version"] = std::move(s.version);
  if (!s.conflict_of.empty()) j["conflictOf"] = std::move(s.conflict_of);
  return j;
}

Json ToJson(std::vector<Skill> list) {
  if (list.empty()) return nullptr;
  Json j = Json::array();
  j.get_ref<Json::array_t&>().reserve(list.size());
  for (Skill& s : list) j.push_back(ToJson(std::move(s)));
  return j;
}

}  // namespace qb::skills
