/*
 * Turns the settings record into JSON and back, and keeps it as one state file in the home
 * directory. A load goes through ReadStateJson and SettingsFromJson, then fills two gaps; when
 * nothing is read or the decode fails, the defaults come back instead. The small decoders below
 * write to their output only after the value has passed its checks, so an error leaves that field
 * as it was.
 */
#include "skills/settings.h"

#include <strings.h>

#include <limits>

#include "core/paths.h"
#include "core/state_file.h"

namespace qb::skills {

// Writes every key, even at its default, because SettingsFromJson reads a missing key as zero: a
// true scanOnStartup left out here would come back as false.
Json ToJson(const Settings& s) {
  Json j = Json::object();
  if (s.custom_paths) {
    Json cp = Json::object();
    for (const auto& [tool, paths] : *s.custom_paths) cp[tool] = paths;
    j["customPaths"] = std::move(cp);
  } else {
    j["customPaths"] = nullptr;
  }
  j["theme"] = s.theme;
  j["scanOnStartup"] = s.scan_on_startup;
  j["runInBackground"] = s.run_in_background;
  j["lastUpdateCheck"] = s.last_update_check;
  j["dismissedVersion"] = s.dismissed_version;
  j["relays"] = s.relays;
  j["onlyNamedRelays"] = s.only_named_relays;
  return j;
}

namespace {

Status TypeError(std::string_view what, std::string_view key) {
  return Fail("decode settings: " + std::string(key) + ": expected " + std::string(what));
}

Status DecodeString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};  // null leaves the field as it is
  if (!v.is_string()) return TypeError("string", key);
  out = v.get<std::string>();
  return {};
}

Status DecodeBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError("boolean", key);
  out = v.get<bool>();
  return {};
}

Status DecodeInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  // The library counts unsigned values as integers too, so the second test keeps only signed ones
  // here: -5 takes this branch, while a 5 stored as unsigned takes the next.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // The bound is checked before the cast so that it cannot wrap: 9223372036854775807 passes,
  // 9223372036854775808 is an error. Floating-point numbers such as 1.0 match neither branch and
  // fail as well.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError("64-bit integer", key);
}

// Unlike the other decoders, null here clears the field. The map is built aside and moved in at
// the end, so a bad entry halfway leaves no partial map.
Status DecodePaths(const Json& v, std::optional<std::map<std::string, std::vector<std::string>>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return TypeError("object", "customPaths");
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [tool, list] : v.items()) {
    // Indexing creates the entry before the list is looked at, so a tool whose value is null is
    // kept with an empty list.
    std::vector<std::string>& paths = m[tool];
    if (list.is_null()) continue;
    if (!list.is_array()) return TypeError("list of strings", "customPaths");
    for (const Json& p : list) {
      // A null path becomes an empty string and keeps its place in the list; DecodeStrings rejects
      // a null element instead.
      if (p.is_null()) {
        paths.emplace_back();
        continue;
      }
      if (!p.is_string()) return TypeError("list of strings", "customPaths");
      paths.push_back(p.get<std::string>());
    }
  }
  out = std::move(m);
  return {};
}

Status DecodeStrings(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError("list of strings", key);
  std::vector<std::string> list;
  for (const Json& e : v) {
    if (!e.is_string()) return TypeError("list of strings", key);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace

Result<Settings> SettingsFromJson(const Json& j) {
  // Every field starts at its zero value; only what the record holds is set.
  Settings s;
  // The struct's own initialisers give these three an empty map, "dark" and true, so they must be
  // reset by hand.
  s.custom_paths.reset();
  s.theme.clear();
  s.scan_on_startup = false;
  if (j.is_null()) return s;
  if (!j.is_object()) return Fail("decode settings: expected object");
  for (const auto& [key, v] : j.items()) {
    // Keys match their fields regardless of letter case; unknown keys are ignored.
    auto is = [&](const char* name) { return ::strcasecmp(key.c_str(), name) == 0; };
    // Keys that differ only in case reach the same field, and the later one visited replaces the
    // earlier.
    Status st;
    if (is("customPaths")) st = DecodePaths(v, s.custom_paths);
    else if (is("theme")) st = DecodeString(v, "theme", s.theme);
    else if (is("scanOnStartup")) st = DecodeBool(v, "scanOnStartup", s.scan_on_startup);
    else if (is("runInBackground")) st = DecodeBool(v, "runInBackground", s.run_in_background);
    else if (is("lastUpdateCheck")) st = DecodeInt(v, "lastUpdateCheck", s.last_update_check);
    else if (is("dismissedVersion")) st = DecodeString(v, "dismissedVersion", s.dismissed_version);
    else if (is("relays")) st = DecodeStrings(v, "relays", s.relays);
    else if (is("onlyNamedRelays")) st = DecodeBool(v, "onlyNamedRelays", s.only_named_relays);
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

std::string SettingsFilePath() { return Join(HomeDir(), ".quillbay", "settings.json"); }

Settings DefaultSettings() { return Settings{}; }

Settings LoadSettings() {
  std::optional<Json> j = ReadStateJson(SettingsFilePath());
  if (!j) return DefaultSettings();
  Result<Settings> s = SettingsFromJson(*j);
  if (!s) return DefaultSettings();
  // Only these two fields are repaired. A file holding {} therefore loads with the dark theme but
  // with scan_on_startup false, whereas the defaults have it true.
  if (!s->custom_paths) s->custom_paths.emplace();
  if (s->theme.empty()) s->theme = "dark";
  return *std::move(s);
}

Status SaveSettings(const Settings& s) {
  // Written through a temp file and a rename, so a crash mid-write leaves the
  // old settings rather than a truncated file.
  return WriteStateJson(SettingsFilePath(), ToJson(s), 0644);
}

// Paths are joined as they stand, so one listed under two tools appears twice. An absent map and
// an empty one both give an empty list.
std::vector<std::string> CustomScanPaths(const Settings& s) {
  std::vector<std::string> out;
  if (!s.custom_paths) return out;
  for (const auto& [tool, paths] : *s.custom_paths) out.insert(out.end(), paths.begin(), paths.end());
  return out;
}

}  // namespace qb::skills
