// The team pull loop: one pass asks the server for the changes since the last
// pass, writes delivered files below the home directory and removes withdrawn
// ones it wrote itself; Start runs a pass at once and then one per interval
// until Stop. Passes never overlap (process-wide), a user's own file at a
// delivered path is kept in the trash folder before it is replaced, and files
// land only in places the tools read, never through a link leading out of
// the home directory.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "team/client.h"
#include "team/state.h"
#include "team/time.h"

namespace qb::team {

struct SyncOptions {
  std::chrono::milliseconds interval = std::chrono::minutes(5);
  std::function<Time()> now;  // current time; Time::Now when empty
};

class TeamSync {
 public:
  TeamSync(std::shared_ptr<const Client> client, std::string config_dir, std::string home_dir,
           SyncOptions options);
  TeamSync(std::shared_ptr<const Client> client, std::string config_dir, std::string home_dir)
      : TeamSync(std::move(client), std::move(config_dir), std::move(home_dir), SyncOptions()) {}
  // Stops the loop; does not wait for a pass in progress.
  ~TeamSync();
  TeamSync(const TeamSync&) = delete;
  TeamSync& operator=(const TeamSync&) = delete;

  // First pass at once, then one per interval. No-op when running or stopped.
  void Start();
  // Ends the loop; a pass in progress finishes. A stopped loop stays stopped.
  void Stop();
  bool running() const;

  // One pass on the caller's thread. Fails only when the change feed cannot
  // be fetched or the state cannot be saved.
  Status SyncNow();

  // HOME joined with the server path, cleaned; fails with "path traversal
  // rejected: %q resolves outside home" when it leaves the home directory.
  Result<std::string> ResolveLocalPath(std::string_view path) const;

  // Blocks until the first pass has finished and no background pass is in
  // progress. After Stop, no further pass starts once this returns.
  void WaitIdle();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Whether a file at `local` (absolute, below `home`) lies where the tools
// read: a path the registry classifies, or inside a tool directory. Nothing
// inside the program's own data directory qualifies.
bool IsManagedPlace(const std::string& home, const std::string& local);

}  // namespace qb::team
