// Stored conflicts: storing (one per path), settling, listing and the three
// resolutions. A resolution takes in the peer's vector and is announced.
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

void Engine::StoreConflict(SyncConflict c, const p2p::PeerId& sender, Outbox& out) {
  const std::string path = c.path;
  auto it = std::find_if(state_.conflicts.begin(), state_.conflicts.end(),
                         [&](const SyncConflict& x) { return x.path == path; });
  if (it != state_.conflicts.end()) *it = std::move(c);  // the newest remote version, in the old place
  else state_.conflicts.push_back(std::move(c));
  SaveState();
  out.events.push_back({"sync-conflict-stored", {{"path", path}, {"peerId", sender.ToString()}}});
}

bool Engine::ConflictKnown(const std::string& s, const VersionVector& remote, const std::string& remote_hash) const {
  for (const auto& c : state_.conflicts) {
    if (c.path != s) continue;
    if (c.remote_versions.empty()) {
      if (c.remote_hash == remote_hash) return true;  // stored before vectors were kept with it
      continue;
    }
    const Comparison cmp = CompareVersions(c.remote_versions, remote);
    if (cmp == Comparison::kEqual || cmp == Comparison::kLocalNewer) return true;
  }
  return false;
}

void Engine::SettleConflicts(const std::string& s) {
  const auto n = std::erase_if(state_.conflicts, [&](const SyncConflict& c) { return c.path == s; });
  pending_conflicts_.erase(s);
  if (n) SaveState();
}

bool Engine::MergeSameContent(const std::string& s, const VersionVector& remote, const std::string& remote_hash,
                              Outbox& out) {
  auto it = state_.files.find(s);
  if (it == state_.files.end() || it->second.deleted || remote_hash.empty() || it->second.hash != remote_hash)
    return false;
  VersionVector merged = MergeVersions(it->second.versions, remote);
  pending_conflicts_.erase(s);
  if (merged != it->second.versions) {
    it->second.versions = std::move(merged);
    SaveState();
  }
  // The peer lacks part of the merged vector: tell it, or its next edit
  // would look concurrent with this side's.
  if (CompareVersions(it->second.versions, remote) == Comparison::kLocalNewer)
    out.background_broadcasts.push_back({s, AnnounceFor(s)});
  return true;
}

Status Engine::ResolveConflict(const std::string& path, const std::string& resolution) {
  Outbox out;
  Status result = ResolveConflictLocked(path, resolution, out);
  Flush(out);
  return result;
}

Status Engine::ResolveConflictLocked(const std::string& path, const std::string& resolution, Outbox& out) {
  Locked l(*this);
  auto c = std::find_if(state_.conflicts.begin(), state_.conflicts.end(),
                        [&](const SyncConflict& x) { return x.path == path; });
  if (c == state_.conflicts.end()) return Fail(fmt::format("no conflict found for path: {}", path));
  const std::string a = ResolveAbsPath(home_, path);
  // The resolved version has seen both sides: the element-wise maximum of
  // both vectors plus one tick of this device, so that the next edit on
  // either side is an ordinary update.
  auto take_both = [&] {
    auto it = state_.files.find(path);
    if (it == state_.files.end()) return;
    it->second.versions = MergeVersions(it->second.versions, c->remote_versions);
    ++it->second.versions[state_.local_id];
  };

  if (resolution == kKeepLocal) {
    take_both();
  } else if (resolution == kKeepRemote) {
    if (auto st = MakeDirs(Dir(a), 0755); !st) return Wrap(fmt::format("create dir for {}", path), st.error());
    if (auto st = ReplaceFile(a, c->remote_content); !st)
      return Wrap(fmt::format("write remote content for {}", path), st.error());
    auto st = Stat(a);
    if (!st) return Wrap(fmt::format("stat {} after write", path), st.error());
    FileVersion& f = state_.files[path];
    f.versions = MergeVersions(f.versions, c->remote_versions);
    // The hash of what was written, so the watcher's event for it finds nothing new.
    state_.RecordLocalChange(path, HashBytes(c->remote_content), st->st_mtim.tv_sec, st->st_size);
  } else if (resolution == kKeepBoth) {
    const std::string ext = Ext(a);  // from the last "." of the last element only
    const std::string stem = a.substr(0, a.size() - ext.size());
    if (auto st = WriteConflictCopy(stem, LocalStamp(Now()), ext, c->remote_content); !st)
      return Wrap(fmt::format("write conflict file for {}", path), st.error());
    take_both();
  } else {
    return Fail(fmt::format("unknown resolution: {} (expected keep-local, keep-remote, or keep-both)", resolution));
  }
  state_.conflicts.erase(c);
  SaveState();
  // Peers learn the resolved version at once; one still holding the conflict
  // takes it as newer and settles its own.
  if (auto it = state_.files.find(path); it != state_.files.end() && !it->second.deleted)
    Announce(path, out);
  return {};
}

}  // namespace qb::sync
