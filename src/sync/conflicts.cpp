// Stored conflicts: listing and the three resolutions. A resolution changes
// only this device (file and own counter) and sends nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/safe_write.h"
#include "core/fs.h"
#include "core/paths.h"
#include "sync/engine.h"
#include "sync/syncable.h"

namespace qb::sync {

namespace {

// Creates a new file with `data`, never replacing one: a copy made in the
// same second as another gets "-2", "-3", ... after its time stamp.
Status WriteConflictCopy(const std::string& stem, const std::string& stamp, const std::string& ext,
                         std::string_view data) {
  for (int n = 1; n < 10000; ++n) {
    const std::string path =
        n == 1 ? fmt::format("{}.conflict-{}{}", stem, stamp, ext) : fmt::format("{}.conflict-{}-{}{}", stem, stamp, n, ext);
    bool taken = false;
    if (auto st = CreateUserFile(path, data, 0644, &taken); st || !taken) return st;
  }
  return Fail(SysError("open", stem, EEXIST));
}

}  // namespace

std::vector<SyncConflict> Engine::GetConflicts() {
  Locked l(*this);
  return state_.conflicts;
}

Status Engine::ResolveConflict(const std::string& path, const std::string& resolution) {
  Locked l(*this);
  auto c = std::find_if(state_.conflicts.begin(), state_.conflicts.end(),
                        [&](const SyncConflict& x) { return x.path == path; });
  if (c == state_.conflicts.end()) return Fail(fmt::format("no conflict found for path: {}", path));
  const std::string a = ResolveAbsPath(home_, path);
  auto bump_own = [&] {
    if (auto it = state_.files.find(path); it != state_.files.end()) ++it->second.versions[state_.local_id];
  };

  if (resolution == kKeepLocal) {
    bump_own();
  } else if (resolution == kKeepRemote) {
    if (auto st = MakeDirs(Dir(a), 0755); !st) return Wrap(fmt::format("create dir for {}", path), st.error());
    if (auto st = ReplaceFile(a, c->remote_content); !st)
      return Wrap(fmt::format("write remote content for {}", path), st.error());
    auto st = Stat(a);
    if (!st) return Wrap(fmt::format("stat {} after write", path), st.error());
    // The hash of what was written, so the watcher's event for it finds nothing new.
    state_.RecordLocalChange(path, HashBytes(c->remote_content), st->st_mtim.tv_sec, st->st_size);
  } else if (resolution == kKeepBoth) {
    const std::string ext = Ext(a);  // from the last "." of the last element only
    const std::string stem = a.substr(0, a.size() - ext.size());
    if (auto st = WriteConflictCopy(stem, LocalStamp(Now()), ext, c->remote_content); !st)
      return Wrap(fmt::format("write conflict file for {}", path), st.error());
    bump_own();
  } else {
    return Fail(fmt::format("unknown resolution: {} (expected keep-local, keep-remote, or keep-both)", resolution));
  }
  state_.conflicts.erase(c);
  SaveState();
  return {};
}

}  // namespace qb::sync
