// The settings store: ~/.quillbay/settings.json, read afresh by every reader
// and replaced whole by every writer. Loading never fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace qb::skills {

struct Settings {
  // Absent only when the page sends null; stored and sent back as null then.
  std::optional<std::map<std::string, std::vector<std::string>>> custom_paths =
      std::map<std::string, std::vector<std::string>>{};
  std::string theme = "dark";
  bool scan_on_startup = true;
  bool run_in_background = false;
  int64_t last_update_check = 0;
  std::string dismissed_version;
  // Device sync: relays the user names (multiaddrs ending in /p2p/ID), and
  // whether only those are used (no relays found on the network). Written
  // by the sync settings alone; a save of the other settings keeps them.
  std::vector<std::string> relays;
  bool only_named_relays = false;
};

Json ToJson(const Settings& s);
// Decodes a record (the page's or the file's). Absent or null fields keep
// their zero value (false, 0, "", no map); keys match regardless of letter
// case; unknown keys are ignored. A value of the wrong type fails the whole
// decode, and LoadSettings then answers with the defaults.
Result<Settings> SettingsFromJson(const Json& j);

std::string SettingsFilePath();
Settings DefaultSettings();
Settings LoadSettings();
Status SaveSettings(const Settings& s);

// Every path of every tool in CustomPaths, tools in key order.
std::vector<std::string> CustomScanPaths(const Settings& s);

}  // namespace qb::skills
