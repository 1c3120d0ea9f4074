// The once-a-day check for a newer release of the program on the code host's
// releases endpoint. Never fails from the caller's side: every problem ends
// in "not available", and only a failed fetch is logged.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::app {

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
};
Json ToJson(const UpdateInfo& u);

struct LatestRelease {
  std::string tag;
  std::string url;
};

struct UpdateCheckConfig {
  std::string version;                 // this build's version text
  std::optional<std::string> api_base;  // nullopt: no request at all (sandbox)
  std::string owner;                   // owner of the release repository
  http::Client* client = nullptr;      // nullptr: the real client
  const Clock* clock = nullptr;        // nullptr: the system clock
};

// The configuration of this build and environment.
UpdateCheckConfig DefaultUpdateCheckConfig();

UpdateInfo CheckForUpdate(const UpdateCheckConfig& cfg);
Result<LatestRelease> FetchLatestRelease(const UpdateCheckConfig& cfg);
// -1, 0 or 1; numeric per dot-separated part, suffixes ignored.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace qb::app
