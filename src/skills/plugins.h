// Read-only list of the plugins that tools have installed: Claude Code's
// installed_plugins.json manifest, and the same manifest shape when found in
// three other tools' plugin directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qb::skills {

struct PluginToolDef {
  std::string tool;
  std::string label;
  std::string dir;       // absolute
  std::string manifest;  // absolute, "" when the row names none
  bool available = false;
};

struct PluginInfo {
  std::string name;
  std::string marketplace;
  std::string version;
  std::string scope;
  std::string install_path;
  std::string installed_at;
  std::string last_updated;
};

struct PluginToolConfig {
  std::string tool;
  std::string label;
  bool available = false;
  std::vector<PluginInfo> plugins;
};

Json ToJson(const PluginInfo& p);
Json ToJson(const PluginToolConfig& c);
Json ToJson(const std::vector<PluginToolConfig>& list);

// The four rows, paths joined to the current home directory.
std::vector<PluginToolDef> PluginToolDefs();

// One entry per row, in row order, read afresh. Never fails.
std::vector<PluginToolConfig> LoadAllPlugins();

// The plugins of one manifest, sorted by name; nullopt when the file cannot
// be read or is not a manifest.
std::optional<std::vector<PluginInfo>> ParseClaudePluginManifest(const std::string& path);

// "name@marketplace", split at the last "@"; no "@" gives an empty marketplace.
std::pair<std::string, std::string> SplitPluginKey(std::string_view key);

}  // namespace qb::skills
