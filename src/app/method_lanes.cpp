#include "app/method_lanes.h"

#include <algorithm>
#include <array>

namespace qb::app {

namespace {

constexpr std::array<std::string_view, 10> kMayWaitLong = {
    "BrowseMarketplace",       // remote repositories
    "CheckForUpdate",          // releases endpoint
    "ConnectTeam",             // team server, under the App's lock
    "DisconnectTeam",          // the App's lock, held by a connect
    "InstallMarketplaceSkill",
    "PreviewMarketplaceSkill",
    "SelectDirectory",         // a chooser waits for the user
    "SelectDirectoryForTool",
    "SelectProjectDirectory",
    "TeamSyncNow",             // team server
};

}  // namespace

bool MayWaitLong(std::string_view method) {
  return std::find(kMayWaitLong.begin(), kMayWaitLong.end(), method) != kMayWaitLong.end();
}

}  // namespace qb::app
