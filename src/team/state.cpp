/*
 * Converts the team connection between its in-memory form and the JSON state file. Loading reads
 * the file and decodes it as a whole: one field of the wrong type discards the record, and the
 * caller gets the zero state. Saving writes every field, the token included, under the same keys
 * that Decode reads, so a new field has to be added on both sides.
 */
#include "team/state.h"

#include <optional>

#include "core/json_reader.h"
#include "core/paths.h"
#include "core/state_file.h"

namespace qb::team {

namespace {

std::optional<TeamState> Decode(const Json& j) {
  TeamState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return std::nullopt;
  JsonReader r(j);
  r.Str("server_url", s.server_url);
  r.Str("token", s.token);
  r.Str("org_name", s.org_name);
  r.Str("org_id", s.org_id);
  r.Bool("connected", s.connected);
  if (!r.ok()) return std::nullopt;
  // Absent and null both leave the zero time; a string that does not parse rejects the whole
  // record.
  if (auto it = j.find("last_sync"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto t = ParseRfc3339(it->get<std::string>());
    if (!t) return std::nullopt;
    s.last_sync = *t;
  }
  if (auto it = j.find("managed_files"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto m = it->begin(); m != it->end(); ++m) {
      ManagedFile f;
      const Json& v = m.value();
      // A null entry still registers its key with an empty ManagedFile, and the key alone decides
      // whether a path is managed.
      if (!v.is_null()) {
        if (!v.is_object()) return std::nullopt;
        JsonReader fr(v);
        fr.Str("path", f.path);
        fr.Str("sha256", f.sha256);
        fr.Str("tool", f.tool);
        fr.Int("version", f.version);
        if (!fr.ok()) return std::nullopt;
      }
      s.managed_files[m.key()] = std::move(f);
    }
  }
  return s;
}

}  // namespace

Json ToJson(const ManagedFile& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["sha256"] = f.sha256;
  j["version"] = f.version;
  j["tool"] = f.tool;
  return j;
}

Json ToJson(const TeamState& s) {
  Json j = Json::object();
  j["server_url"] = s.server_url;
  j["token"] = s.token;
  j["org_name"] = s.org_name;
  j["org_id"] = s.org_id;
  j["connected"] = s.connected;
  j["last_sync"] = FormatNano(s.last_sync);
  Json files = Json::object();
  for (const auto& [k, f] : s.managed_files) files[k] = ToJson(f);
  j["managed_files"] = std::move(files);
  return j;
}

std::string StateFilePath(const std::string& config_dir) { return Join(config_dir, kStateFileName); }

// The zero state has connected false, so callers treat a failed load as no connection. Locking is
// left to callers that load, change and save.
TeamState LoadState(const std::string& config_dir) {
  auto doc = ReadStateJson(StateFilePath(config_dir));
  if (!doc) return TeamState{};
  auto s = Decode(*doc);
  return s ? std::move(*s) : TeamState{};
}

Status SaveState(const std::string& config_dir, const TeamState& state) {
  return WriteStateJson(StateFilePath(config_dir), ToJson(state), 0600);
}

}  // namespace qb::team
