/*
 * Turns store entries into the JSON objects sent to clients. The three file records differ on
 * purpose: the manifest has no name or deleted flag, a change has both, and the content record
 * carries the text but no update time.
 */
#include "teamserver/records.h"

#include "teamserver/rfc3339.h"

namespace qb::teamserver {

namespace {
// A missing value becomes an explicit null, so the key is present either way.
Json Opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json UserJson(const User& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["email"] = u.email;
  j["name"] = Opt(u.name);
  j["role"] = u.role;
  j["org_id"] = u.org_id;
  j["auth_provider"] = Opt(u.provider);
  return j;
}

Json ManifestJson(const FileEntry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["sha256"] = e.sha256;
  j["version"] = e.version;
  j["tool"] = e.tool;
  j["category"] = e.category;
  j["updated_at"] = FormatRfc3339Micros(e.updated_at);
  return j;
}

// The deleted flag tells a withdrawal from an update, as both arrive in this same record.
Json ChangeJson(const FileEntry& e) {
  Json j = Json::object();
  j["path"] = e.path;
  j["sha256"] = e.sha256;
  j["version"] = e.version;
  j["tool"] = e.tool;
  j["category"] = e.category;
  j["name"] = e.name;
  j["updated_at"] = FormatRfc3339Micros(e.updated_at);
  j["deleted"] = e.deleted;
  return j;
}

Json FileContentJson(const FileBody& f) {
  Json j = Json::object();
  j["path"] = f.entry.path;
  j["content"] = f.content;
  j["sha256"] = f.entry.sha256;
  j["version"] = f.entry.version;
  j["tool"] = f.entry.tool;
  j["category"] = f.entry.category;
  j["name"] = f.entry.name;
  return j;
}

Json ErrorJson(std::string_view text) {
  Json j = Json::object();
  j["error"] = std::string(text);
  return j;
}

}  // namespace qb::teamserver
