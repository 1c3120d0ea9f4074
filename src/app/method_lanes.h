// Which bound methods may wait a long time: on a remote server (update
// check, marketplace, team server) or on the user (folder choosers). Hosts
// run these apart from the rest, so that they never hold up the page's local
// loads (skills, settings, collections, sync and team state).
#pragma once

#include <string_view>

namespace qb::app {

bool MayWaitLong(std::string_view method);

}  // namespace qb::app
