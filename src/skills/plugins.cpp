/*
 * Turns plugin manifests into one row per tool and renders the rows as JSON. LoadAllPlugins walks
 * PluginToolDefs and passes a manifest path to ParseClaudePluginManifest, which checks each record
 * with ValidEntry before copying it and splits each key with SplitPluginKey. A manifest that
 * cannot be used leaves its row without plugins and without an error text. Files are read on each
 * call and nothing is kept.
 */
#include "skills/plugins.h"

#include <algorithm>

#include "core/fs.h"
#include "core/paths.h"

namespace qb::skills {

namespace {

// Expects an object. ValidEntry rules out other kinds first, because find would report no member
// on them and the check would pass.
bool StringOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

// A manifest member of the wrong type makes the whole file unusable, as a
// typed decoder would reject it.
bool ValidEntry(const Json& e) {
  // A null record is accepted and later becomes a plugin with only its name and marketplace filled
  // in.
  if (e.is_null()) return true;
  if (!e.is_object()) return false;
  for (const char* k : {"scope", "installPath", "version", "installedAt", "lastUpdated"}) {
    if (!StringOrNull(e, k)) return false;
  }
  return true;
}

}  // namespace

Json ToJson(const PluginInfo& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["marketplace"] = p.marketplace;
  j["version"] = p.version;
  j["scope"] = p.scope;
  j["installPath"] = p.install_path;
  j["installedAt"] = p.installed_at;
  j["lastUpdated"] = p.last_updated;
  return j;
}

Json ToJson(const PluginToolConfig& c) {
  Json j = Json::object();
  j["tool"] = c.tool;
  j["label"] = c.label;
  j["available"] = c.available;
  j["plugins"] = Json::array();
  for (const auto& p : c.plugins) j["plugins"].push_back(ToJson(p));
  return j;
}

Json ToJson(const std::vector<PluginToolConfig>& list) {
  Json a = Json::array();
  for (const auto& c : list) a.push_back(ToJson(c));
  return a;
}

std::vector<PluginToolDef> PluginToolDefs() {
  std::string home = HomeDir();
  // Only the first row names a manifest and starts as available. For the others LoadAllPlugins
  // looks for the same file name inside dir.
  return {
      {"claude-code", "Claude Code", Join(home, ".claude/plugins"),
       Join(home, ".claude/plugins/installed_plugins.json"), true},
      {"codex", "Codex", Join(home, ".codex/plugins"), "", false},
      {"gemini-cli", "Gemini CLI", Join(home, ".gemini/plugins"), "", false},
      {"opencode", "OpenCode", Join(home, ".opencode/plugins"), "", false},
  };
}

std::vector<PluginToolConfig> LoadAllPlugins() {
  std::vector<PluginToolConfig> out;
  for (const PluginToolDef& def : PluginToolDefs()) {
    PluginToolConfig c{def.tool, def.label, def.available, {}};
    if (def.available) {
      if (!def.manifest.empty()) {
        // On nullopt the plugin list stays empty and the row remains available.
        if (auto list = ParseClaudePluginManifest(def.manifest)) c.plugins = std::move(*list);
      }
    } else if (Exists(def.dir)) {
      auto list = ParseClaudePluginManifest(Join(def.dir, "installed_plugins.json"));
      // An empty list counts the same as no manifest, so a plugin directory alone does not make
      // the tool available.
      if (list && !list->empty()) {
        c.available = true;
        c.plugins = std::move(*list);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::vector<PluginInfo>> ParseClaudePluginManifest(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  Json doc = ParseJson(*content);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<PluginInfo> out;
  // Null, or an object without "plugins", is a manifest with nothing installed: the result is an
  // empty list, not nullopt.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  // The number itself is not used, only its type: 2 and null pass, while "2" and 2.0 reject the
  // file.
  if (auto v = doc.find("version"); v != doc.end() && !v->is_null() && !v->is_number_integer()) return std::nullopt;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || plugins->is_null()) return out;
  if (!plugins->is_object()) return std::nullopt;
  for (auto it = plugins->begin(); it != plugins->end(); ++it) {
    const Json& records = it.value();
    if (records.is_null()) continue;
    if (!records.is_array()) return std::nullopt;
    // One key may hold several records: "fmt@hub" with two gives two entries, both named "fmt"
    // from marketplace "hub".
    auto [name, market] = SplitPluginKey(it.key());
    for (const Json& e : records) {
      // One bad record discards the whole result, including plugins already collected from earlier
      // keys.
      if (!ValidEntry(e)) return std::nullopt;
      PluginInfo p;
      p.name = name;
      p.marketplace = market;
      if (e.is_object()) {
        p.version = JsonString(e, "version");
        p.scope = JsonString(e, "scope");
        p.install_path = JsonString(e, "installPath");
        p.installed_at = JsonString(e, "installedAt");
        p.last_updated = JsonString(e, "lastUpdated");
      }
      out.push_back(std::move(p));
    }
  }
  // Names can repeat, so the sort must be stable to keep the records of one key in manifest order.
  std::stable_sort(out.begin(), out.end(), [](const PluginInfo& a, const PluginInfo& b) { return a.name < b.name; });
  return out;
}

std::pair<std::string, std::string> SplitPluginKey(std::string_view key) {
  // "a@b@c" gives "a@b" and "c"; "@x" gives an empty name and "x".
  size_t at = key.rfind('@');
  if (at == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

}  // namespace qb::skills
