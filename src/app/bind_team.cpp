// Bound methods of team sync and its place in the App's start and stop
// order: the App's team manager resumes a stored connection at start-up and
// stops its loop at shutdown.
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/method_table.h"
#include "team/manager.h"

namespace qb::app {

void BindTeam(App& app, MethodTable& t) {
  team::TeamManager* team = &app.team();

  app.AddSubsystem({"team-sync", [team] { team->StartTeamSyncIfConnected(); }, [team] { team->Stop(); }});

  t.Bind("ConnectTeam", [team](std::string server_url, std::string token) -> Result<Json> {
    auto r = team->ConnectTeam(server_url, token);
    if (!r) return Fail(r.error());
    return team::ToJson(*r);
  });
  t.Bind("DisconnectTeam", [team] { return team->DisconnectTeam(); });
  t.Bind("GetTeamState", [team] { return team::ToJson(team->GetTeamState()); });
  t.Bind("TeamSyncNow", [team] { return team->TeamSyncNow(); });
  t.Bind("GetTeamManagedPaths", [team] {
    Json arr = Json::array();
    for (const auto& p : team->GetTeamManagedPaths()) arr.push_back(p);
    return arr;
  });
  t.Bind("IsTeamManaged", [team](std::string path) { return team->IsTeamManaged(path); });
}

}  // namespace qb::app
