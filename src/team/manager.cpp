/*
 * Switches the team connection on and off and answers queries about it. The connection lives in
 * two places: the state file, which survives a restart, and the client and loop pointers, which
 * exist only while a loop is set up. Connecting checks the token with the server, stops the old
 * loop, saves the state and then starts a new loop; disconnecting stops the loop before it clears
 * the stored details. Queries about state and managed paths read the file, while an immediate sync
 * uses the loop pointer.
 */
#include "team/manager.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/state_file.h"

namespace qb::team {

namespace {
constexpr const char* kNoConfigDir = "cannot determine config directory";
}

TeamManager::TeamManager(std::mutex& app_mu, EmitFn emit, Options options)
    : app_mu_(app_mu), emit_(std::move(emit)), options_(std::move(options)) {}

TeamManager::~TeamManager() { Stop(); }

std::string TeamManager::ConfigDirPath() const {
  return options_.config_dir ? options_.config_dir() : ConfigDir();
}

std::string TeamManager::HomeDirPath() const { return options_.home_dir ? options_.home_dir() : HomeDir(); }

// Returns a copy of the pointer, so the caller's loop object stays alive even if Replace drops it
// meanwhile, and ptr_mu_ is not held while the loop is used.
std::shared_ptr<TeamSync> TeamManager::current() const {
  std::lock_guard<std::mutex> l(ptr_mu_);
  return team_sync_;
}

void TeamManager::Replace(std::shared_ptr<const Client> client, std::shared_ptr<TeamSync> sync) {
  std::lock_guard<std::mutex> l(ptr_mu_);
  team_client_ = std::move(client);
  team_sync_ = std::move(sync);
}

std::shared_ptr<TeamSync> TeamManager::StartLoop(std::shared_ptr<const Client> client, const std::string& config_dir,
                                                 const std::string& home) {
  // The pointers are published before Start, so a Stop that arrives in between reaches the new
  // loop; Start then does nothing, because a stopped TeamSync does not start again.
  auto sync = std::make_shared<TeamSync>(client, config_dir, home, options_.sync);
  Replace(client, sync);
  sync->Start();
  return sync;
}

Result<TeamState> TeamManager::ConnectTeam(std::string_view server_url, std::string_view token) {
  std::lock_guard<std::mutex> app(app_mu_);
  http::Client& http = options_.http ? *options_.http : http::DefaultClient();
  auto client = std::make_shared<const Client>(server_url, std::string(token), http);
  // The token is tried out first: if the server refuses it, the function returns with the present
  // loop and the stored state untouched.
  auto me = client->GetMe();
  if (!me) return Wrap("connect failed", me.error());

  std::string config_dir = ConfigDirPath();
  if (config_dir.empty()) return Fail(kNoConfigDir);

  // Stop does not wait for a pass in progress. Such a pass may still save its results later, which
  // is why it merges into the state file instead of overwriting it.
  if (auto old = current()) old->Stop();
  Replace(nullptr, nullptr);

  TeamState state;
  {
    // The lock covers load, change and save together, since a pass updates the same file. Starting
    // from the stored state keeps managed_files, so files written earlier still count as the
    // program's own.
    std::lock_guard<std::mutex> store(StoreLock(StateFilePath(config_dir)));
    state = LoadState(config_dir);
    state.server_url = std::string(server_url);
    state.token = std::string(token);
    // A user named "Ann" gives "Ann's Org"; a missing or empty name falls back to the email
    // address.
    state.org_name = me->name && !me->name->empty() ? *me->name + "'s Org" : me->email;
    state.org_id = me->org_id;
    state.connected = true;
    if (auto r = SaveState(config_dir, state); !r) return Wrap("save config", r.error());
  }

  StartLoop(client, config_dir, HomeDirPath());
  Logf("team-sync: connected to {} (org: {})", state.server_url, state.org_name);
  if (emit_) emit_("team-connected", Json{{"org", state.org_name}});
  // The page supplied the token; it is not handed back.
  state.token.clear();
  return state;
}

Status TeamManager::DisconnectTeam() {
  std::lock_guard<std::mutex> app(app_mu_);
  if (auto old = current()) old->Stop();
  Replace(nullptr, nullptr);

  std::string config_dir = ConfigDirPath();
  if (config_dir.empty()) return Fail(kNoConfigDir);
  {
    std::lock_guard<std::mutex> store(StoreLock(StateFilePath(config_dir)));
    // managed_files is left in place on purpose of ownership: the files stay on disk, and a later
    // connection can still update or remove them.
    TeamState state = LoadState(config_dir);
    state.server_url.clear();
    state.token.clear();
    state.org_name.clear();
    state.org_id.clear();
    state.connected = false;
    // A pass that starts from the zero time asks for changes since the Unix epoch, so a later
    // connection fetches everything again.
    state.last_sync = Time{};
    (void)SaveState(config_dir, state);
  }
  Logf("team-sync: disconnected");
  if (emit_) emit_("team-disconnected", Json(nullptr));
  return {};
}

TeamState TeamManager::GetTeamState() const {
  std::string config_dir = ConfigDirPath();
  if (config_dir.empty()) return TeamState{};
  TeamState state = LoadState(config_dir);
  state.token.clear();
  return state;
}

Status TeamManager::TeamSyncNow() {
  auto sync = current();
  if (!sync) return Fail("team sync not running");
  return sync->SyncNow();
}

std::vector<std::string> TeamManager::GetTeamManagedPaths() const {
  std::vector<std::string> out;
  std::string config_dir = ConfigDirPath();
  std::string home = HomeDirPath();
  if (config_dir.empty() || home.empty()) return out;
  TeamState state = LoadState(config_dir);
  // The entries outlive a disconnect, so the connected flag decides whether they count as managed.
  if (!state.connected) return out;
  for (const auto& [key, f] : state.managed_files) out.push_back(Join(home, key));
  return out;
}

bool TeamManager::IsTeamManaged(std::string_view path) const {
  std::string config_dir = ConfigDirPath();
  std::string home = HomeDirPath();
  if (config_dir.empty() || home.empty()) return false;
  TeamState state = LoadState(config_dir);
  if (!state.connected) return false;
  for (const auto& [key, f] : state.managed_files) {
    // An exact string comparison: `path` must be absolute and spelled as Join builds it.
    if (Join(home, key) == path) return true;
  }
  return false;
}

void TeamManager::StartTeamSyncIfConnected() {
  std::string config_dir = ConfigDirPath();
  if (config_dir.empty()) return;
  TeamState state = LoadState(config_dir);
  if (!state.connected || state.server_url.empty() || state.token.empty()) return;
  http::Client& http = options_.http ? *options_.http : http::DefaultClient();
  auto client = std::make_shared<const Client>(state.server_url, state.token, http);
  StartLoop(client, config_dir, HomeDirPath());
  Logf("team-sync: resumed connection to {} ({})", state.server_url, state.org_name);
}

void TeamManager::Stop() {
  if (auto sync = current()) sync->Stop();
}

}  // namespace qb::team
