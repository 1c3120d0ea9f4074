// The App's side of team sync: the current client and loop, connecting and
// disconnecting (under the App's lock, emitting "team-connected" and
// "team-disconnected"), the stored state without its token, the managed
// paths, and resuming at start-up. The bearer token is never logged, never
// put in an error or event, and never handed back to the page.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "team/client.h"
#include "team/state.h"
#include "team/sync.h"

namespace qb::team {

class TeamManager {
 public:
  // Emits a page event: name and payload.
  using EmitFn = std::function<void(const std::string& event, const Json& payload)>;

  struct Options {
    http::Client* http = nullptr;  // the real client when null
    SyncOptions sync;
    std::function<std::string()> config_dir;  // ConfigDir when empty
    std::function<std::string()> home_dir;    // HomeDir when empty
  };

  // `app_mu` is the App's one lock, held for the whole of connect and
  // disconnect.
  TeamManager(std::mutex& app_mu, EmitFn emit, Options options);
  TeamManager(std::mutex& app_mu, EmitFn emit) : TeamManager(app_mu, std::move(emit), Options()) {}
  ~TeamManager();

  // The saved state, its token emptied.
  Result<TeamState> ConnectTeam(std::string_view server_url, std::string_view token);
  Status DisconnectTeam();
  TeamState GetTeamState() const;
  Status TeamSyncNow();
  std::vector<std::string> GetTeamManagedPaths() const;
  bool IsTeamManaged(std::string_view path) const;

  // Start-up: resumes the stored connection's loop, without contacting the
  // server first.
  void StartTeamSyncIfConnected();
  // Shutdown: stops the loop without waiting for a pass in progress.
  void Stop();

  // The current loop, or null when not connected.
  std::shared_ptr<TeamSync> current() const;

 private:
  std::string ConfigDirPath() const;
  std::string HomeDirPath() const;
  std::shared_ptr<TeamSync> StartLoop(std::shared_ptr<const Client> client, const std::string& config_dir,
                                      const std::string& home);
  void Replace(std::shared_ptr<const Client> client, std::shared_ptr<TeamSync> sync);

  std::mutex& app_mu_;
  EmitFn emit_;
  Options options_;
  mutable std::mutex ptr_mu_;  // guards the two pointers below
  std::shared_ptr<const Client> team_client_;
  std::shared_ptr<TeamSync> team_sync_;
};

}  // namespace qb::team
