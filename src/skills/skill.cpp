/*
 * Encodes skill records as JSON by two routes that must agree: a Json tree through ToJson, and
 * text appended directly by EncodeSkillList. In both, a record with a shared text takes its
 * content, frontmatter and version from that text, and otherwise from its own fields.
 * EncodeFileText prepares the content and frontmatter part once, and the direct route then copies
 * it for each record sharing the text. A key changed in one route has to change in the other.
 */
#include "skills/skill.h"

#include <charconv>

#include "core/json_string.h"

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
  // The shared text is const and other records may hold it, so it is copied; only the record's own
  // strings can be moved out.
  if (s.text) j["content"] = s.text->content;
  else j["content"] = std::move(s.content);
  // Starting from an object rather than a null value makes an empty frontmatter come out as {}.
  Json fm = Json::object();
  if (s.text) {
    for (const auto& [k, v] : s.text->frontmatter) fm[k] = v;
  } else {
    for (auto& [k, v] : s.frontmatter) fm[k] = std::move(v);
  }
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
  if (s.text) {
    if (!s.text->version.empty()) j["version"] = s.text->version;
  } else if (!s.version.empty()) {
    j["version"] = std::move(s.version);
  }
  if (!s.conflict_of.empty()) j["conflictOf"] = std::move(s.conflict_of);
  return j;
}

Json ToJson(std::vector<Skill> list) {
  if (list.empty()) return nullptr;
  Json j = Json::array();
  // Reserving goes through the underlying array so that a long list is not moved again and again
  // as it grows.
  j.get_ref<Json::array_t&>().reserve(list.size());
  for (Skill& s : list) j.push_back(ToJson(std::move(s)));
  return j;
}

namespace {

// The key is written without escaping, so it must be plain text with no quotes, backslashes or
// control characters.
void Key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Leaves a trailing comma, so it suits only a member that another is sure to follow. Last and
// optional members use Key and place commas themselves.
void Field(std::string& out, std::string_view key, std::string_view value) {
  Key(out, key);
  AppendJsonString(out, value);
  out += ',';
}

// The longest value, -9223372036854775808, takes 20 characters, so the buffer of 24 always
// suffices and the conversion needs no error check.
void Number(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// Appends a bare fragment with no outer braces or trailing comma, such as
// "content":"hi","frontmatter":{"name":"a"}. It serves both the prepared text and the fallback in
// AppendSkill, which keeps the two identical.
void AppendContentAndFrontmatter(std::string& out, std::string_view content,
                                 const std::map<std::string, std::string>& fm) {
  Key(out, "content");
  AppendJsonString(out, content);
  out += ',';
  Key(out, "frontmatter");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : fm) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, k);
    out += ':';
    AppendJsonString(out, v);
  }
  out += '}';
}

// The keys and their order are ToJson(Skill)'s.
void AppendSkill(std::string& out, const Skill& s) {
  out += '{';
  Field(out, "id", s.id);
  Field(out, "name", s.name);
  Field(out, "path", s.path);
  Field(out, "realPath", s.real_path);
  Field(out, "tool", s.tool);
  Key(out, "tools");
  out += '[';
  for (size_t i = 0; i < s.tools.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, s.tools[i]);
  }
  out += "],";
  Field(out, "category", s.category);
  if (s.text && !s.text->json.empty()) out += s.text->json;
  else AppendContentAndFrontmatter(out, s.Content(), s.Frontmatter());
  out += ',';
  Key(out, "modified");
  Number(out, s.modified);
  out += ',';
  Key(out, "size");
  Number(out, s.size);
  out += ',';
  Field(out, "directory", s.directory);
  Key(out, "auxiliaryFiles");
  if (s.auxiliary_files) {
    out += '[';
    bool first = true;
    for (const AuxFile& a : *s.auxiliary_files) {
      if (!first) out += ',';
      first = false;
      out += '{';
      Field(out, "path", a.path);
      Field(out, "relPath", a.rel_path);
      Key(out, "type");
      AppendJsonString(out, a.type);
      out += '}';
    }
    out += ']';
  } else {
    out += "null";
  }
  // The member before this one has no trailing comma, so each optional member brings its own in
  // front.
  if (std::string_view v = s.Version(); !v.empty()) {
    out += ',';
    Key(out, "version");
    AppendJsonString(out, v);
  }
  if (!s.conflict_of.empty()) {
    out += ',';
    Key(out, "conflictOf");
    AppendJsonString(out, s.conflict_of);
  }
  out += '}';
}

}  // namespace

// Call this once content and frontmatter are final: AppendSkill copies the result without
// comparing it with the fields, so a later change would not show.
void EncodeFileText(FileText& t) {
  t.json.clear();
  // Escapes add little to prose; one allocation in the usual case.
  t.json.reserve(t.content.size() + t.content.size() / 16 + 64);
  AppendContentAndFrontmatter(t.json, t.content, t.frontmatter);
}

std::string EncodeSkillList(const std::vector<Skill>& list, size_t room) {
  std::string out(room, ' ');
  if (list.empty()) return out += "null";
  // Sized up front: a large reply grown by doubling spends its time in page
  // faults. The slack at the end, never touched unless used, lets a caller
  // close an envelope around the text without moving it.
  constexpr size_t kSlack = 16384;
  size_t guess = room + 2 + kSlack;
  for (const Skill& s : list) {
    // The estimate affects speed only, as the string still grows if it is too low. A 40-byte path,
    // 30-byte directory and 1000-byte prepared text add 512 + 120 + 30 + 1000 = 1662; two
    // auxiliary files add 256 more.
    guess += 512 + s.path.size() * 3 + s.directory.size();
    if (s.text && !s.text->json.empty()) guess += s.text->json.size();
    else guess += s.Content().size() + s.Content().size() / 8 + 64;
    if (s.auxiliary_files) guess += s.auxiliary_files->size() * 128;
  }
  out.reserve(guess);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendSkill(out, list[i]);
  }
  out += ']';
  return out;
}

}  // namespace qb::skills
