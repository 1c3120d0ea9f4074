// The engine's receiving side: one handler per message type, each run whole
// under the engine lock; answers leave through the outbox after release.
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "core/fs.h"
#include "core/log.h"
#include "sync/base64.h"
#include "sync/engine.h"
#include "sync/identity.h"
#include "sync/syncable.h"

namespace qb::sync {

void Engine::HandleIncoming(const p2p::PeerId& peer, std::string_view bytes) {
  auto m = DecodeMessage(bytes);
  if (!m) {
    Logf("sync: failed to decode message from {}: {}", peer.ToString(), m.error());
    return;
  }
  HandleMessage(peer, std::move(*m));
}

namespace {

// The sync path a message is about, for the messages about one path.
std::optional<std::string> MessagePath(const SyncMessage& m) {
  if (m.type != kFileAnnounce && m.type != kFileRequest && m.type != kFileData && m.type != kFileDelete)
    return std::nullopt;
  if (!m.payload || !m.payload->is_object()) return std::nullopt;
  auto it = m.payload->find("path");
  if (it == m.payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void Engine::HandleMessage(const p2p::PeerId& peer, SyncMessage message) {
  if (message.type == kFileRequest) {
    // Served when its turn to leave comes: a catch-up asks for thousands of
    // files at once, and each read ahead would wait in memory as its
    // "file-data" until sent. A stranger's request queues nothing.
    if (!IsPairedPeer(peer)) return;
    replies_.PushLazy(peer, [this, peer, message = std::move(message)] { return ServeQueuedRequest(peer, message); });
    return;
  }
  Outbox out;
  bool staged = false;
  {
    // Released before anything is sent (see PathLock).
    std::unique_lock<std::mutex> path_lock;
    if (auto s = MessagePath(message)) path_lock = LockPath(*s);
    const std::string& t = message.type;
    if (t == kFileData) {
      staged = ReceiveFileData(peer, message, out);
    } else {
      Locked l(*this);
      if (!peers_.IsPaired(peer)) {
        if (t == kSyncRequest) NotePairRequest(peer, out);
      } else {
        if (t == kFileAnnounce) HandleFileAnnounce(peer, message, out);
        else if (t == kFileDelete) HandleFileDelete(peer, message, out);
        else if (t == kSyncRequest) HandleSyncRequest(peer, out);
        else if (t == kSyncStateType) HandleSyncState(peer, message, out);
      }
    }
  }
  // Committed before anything is sent: a reply could come back on this very
  // thread (a peer in the same process) about the path still in flight.
  if (staged) CommitReceived();
  Flush(out);
}

std::string Engine::ServeQueuedRequest(const p2p::PeerId& peer, const SyncMessage& message) {
  Outbox out;
  {
    std::unique_lock<std::mutex> path_lock;
    if (auto s = MessagePath(message)) path_lock = LockPath(*s);
    ServeFileRequest(peer, message, out);
  }
  // The answer ("file-data", or "file-delete" for a deleted file) leaves on
  // this lane; anything else the way it always does.
  std::string reply;
  for (auto it = out.replies.begin(); it != out.replies.end(); ++it) {
    if (it->first != peer) continue;
    reply = std::move(it->second);
    out.replies.erase(it);
    break;
  }
  Flush(out);
  return reply;
}

std::mutex& Engine::PathLock(const std::string& sync_path) {
  return path_mu_[std::hash<std::string>{}(sync_path) % path_mu_.size()];
}

std::unique_lock<std::mutex> Engine::LockPath(const std::string& sync_path) {
  std::unique_lock path_lock(PathLock(sync_path));
  std::unique_lock g(commit_mu_);
  commit_cv_.wait(g, [&] { return !in_flight_.contains(sync_path); });
  return path_lock;
}

void Engine::CommitReceived() {
  {
    std::lock_guard g(commit_mu_);
    if (committing_) return;  // the running rounds take what was queued
    committing_ = true;
  }
  // The first round runs here, so a lone file waits for nothing (not even
  // a thread's start); the rounds after it run in a task: the host runs only
  // a couple of one peer's streams at once, and a handler held by syncs
  // would leave the next files waiting instead of staging them.
  if (CommitRound())
    tasks_.Spawn([this] {
      while (CommitRound()) {
      }
    });
}

bool Engine::CommitRound() {
  std::vector<StagedReceive> batch;
  {
    std::lock_guard g(commit_mu_);
    batch.swap(staged_);
  }
  if (!batch.empty()) {
    std::vector<StagedWrite> writes;
    writes.reserve(batch.size());
    for (const auto& r : batch) writes.push_back(r.write);
    const std::vector<Status> done = CommitStagedWrites(writes, options_.commit_fault);
    Outbox out;
    {
      Locked l(*this);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!done[i]) {
          Logf("sync: failed to write {}: {}", batch[i].data.path, done[i].error());
          continue;
        }
        RecordFileData(batch[i].peer, batch[i].data, out);
      }
      SaveState();
    }
    // Every path of the round leaves, written or not.
    {
      std::lock_guard g(commit_mu_);
      for (const auto& r : batch) in_flight_.erase(r.data.path);
    }
    commit_cv_.notify_all();
    Flush(out);
  }
  std::lock_guard g(commit_mu_);
  if (!staged_.empty()) return true;
  committing_ = false;
  return false;
}

// An unpaired device asking for our state is a device that paired with us
// and waits for us to pair back. The page is told, at most once a minute per
// device so that a peer repeating itself cannot flood it with prompts; the
// request itself stays unanswered and nothing of it is written anywhere.
void Engine::NotePairRequest(const p2p::PeerId& peer, Outbox& out) {
  const int64_t now = Now();
  std::erase_if(pair_requests_, [now](const auto& kv) {
    return now - kv.second >= kPairRequestInterval || now < kv.second;
  });
  std::string id = peer.ToString();
  if (pair_requests_.contains(id) || pair_requests_.size() >= kMaxPairRequests) return;
  pair_requests_.emplace(id, now);
  out.events.push_back({"sync-pair-request", {{"peerId", id}, {"humanId", HumanReadableID(peer)}}});
}

void Engine::HandleFileAnnounce(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out) {
  FileAnnouncePayload p;
  if (!UnmarshalPayload(m, &p)) return;
  auto a = ResolvePeerPath(home_, p.path);
  if (!a) return;
  const std::string& s = p.path;
  if (!manifest_.IsPathSynced(s)) {
    if (NoteOffered(peer, s)) OfferEvent(peer, out);
    return;
  }
  const std::string request = EncodeMessage(kFileRequest, FileRequestPayload{s});
  auto it = state_.files.find(s);
  if (it == state_.files.end()) {
    out.replies.emplace_back(peer, request);
    return;
  }
  switch (CompareVersions(it->second.versions, p.versions)) {
    case Comparison::kRemoteNewer:
      SettleConflicts(s);
      if (MergeSameContent(s, p.versions, p.hash, out)) break;  // nothing to fetch
      out.replies.emplace_back(peer, request);
      break;
    case Comparison::kConcurrent: {
      if (MergeSameContent(s, p.versions, p.hash, out)) break;
      if (ConflictKnown(s, p.versions, p.hash)) break;  // a repeated announcement
      auto content = ReadRegularFile(*a);
      pending_conflicts_[s] = PendingConflict{content ? *content : "", it->second.hash, peer.ToString()};
      out.events.push_back({"sync-conflict", {{"path", s}, {"peerId", peer.ToString()}}});
      out.replies.emplace_back(peer, request);
      break;
    }
    case Comparison::kLocalNewer:
    case Comparison::kEqual:
      break;
  }
}

void Engine::ServeFileRequest(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out) {
  FileRequestPayload p;
  if (!UnmarshalPayload(m, &p)) return;
  auto a = ResolvePeerPath(home_, p.path);
  if (!a || !IsPairedPeer(peer)) return;  // a stranger makes no file be read
  // Bytes equal to the ones recorded last are served from memory: no new
  // buffer of the file's size and no hash for them.
  const auto known = recorded_.Match(p.path, *a);
  const auto read = known ? Result<std::string>() : ReadRegularFile(*a);
  const std::string* content = known ? known->bytes.get() : read ? &*read : nullptr;
  const std::string hash = known ? known->hash : read ? HashBytes(*read) : std::string();
  std::optional<FileDataPayload> data;
  {
    Locked l(*this);
    if (!peers_.IsPaired(peer)) return;
    data = HandleFileRequest(peer, p.path, *a, content, hash, out);
  }
  if (!data) return;
  out.replies.emplace_back(peer, EncodeFileData(*data, *content));
}

std::optional<FileDataPayload> Engine::HandleFileRequest(const p2p::PeerId& peer, const std::string& s,
                                                         const std::string& a, const std::string* content,
                                                         const std::string& hash, Outbox& out) {
  if (!content) {
    // A catch-up carries deletions only as markers, and a peer asks for a
    // marker that is newer than its copy: answer with the deletion itself,
    // or a peer that missed the "file-delete" would keep the file for good.
    auto it = state_.files.find(s);
    if (it != state_.files.end() && it->second.deleted && !Lstat(a))
      out.replies.emplace_back(peer, EncodeMessage(kFileDelete, FileDeletePayload{s, it->second.versions,
                                                                                  it->second.deleted_at}));
    return std::nullopt;
  }
  auto it = state_.files.find(s);
  if (it == state_.files.end()) return std::nullopt;  // only tracked files are served
  // The file may have changed since it was recorded (its watcher event can be
  // waiting for the lock). Content must travel with its own hash and vector,
  // or the receiver would take a newer file for an older version: record the
  // change first and announce it, as the watcher would have.
  if (it->second.deleted || it->second.hash != hash) {
    struct stat st{};
    const int64_t modified = ::stat(a.c_str(), &st) == 0 ? st.st_mtim.tv_sec : Now();
    state_.RecordLocalChange(s, hash, modified, static_cast<int64_t>(content->size()));
    SaveState();
    out.background_broadcasts.push_back({s, AnnounceFor(s)});
  }
  // The peer asked for the path: it has heard of this version.
  if (auto u = undelivered_.find(peer.ToString()); u != undelivered_.end()) {
    u->second.erase(s);
    if (u->second.empty()) undelivered_.erase(u);
  }
  const FileVersion& f = state_.files.at(s);
  return FileDataPayload{s, std::string(), f.hash, f.versions, f.modified, f.size};
}

bool Engine::ReceiveFileData(const p2p::PeerId& peer, SyncMessage& m, Outbox& out) {
  // The content leaves the message whole (megabytes copied once more cost
  // about as much as decoding them); an empty string stays in its place.
  std::string text;
  if (m.payload && m.payload->is_object())
    if (auto it = m.payload->find("content"); it != m.payload->end() && it->is_string())
      text.swap(it->get_ref<std::string&>());
  FileDataPayload p;
  if (!UnmarshalPayload(m, &p)) return false;
  auto a = ResolvePeerPath(home_, p.path);
  if (!a || !IsPairedPeer(peer)) return false;
  auto content = Base64Decode(text);
  text = std::string();
  {
    Locked l(*this);
    if (!peers_.IsPaired(peer) || !HandleFileData(peer, p, *a, content, out)) return false;
  }
  // The write runs without the engine lock, beside other transfers; its
  // sync and rename come with the next commit round. The path stays in
  // flight until then, which keeps this path's other handlers and local
  // changes out until the new content is recorded.
  auto w = StageReplaceFile(*a, *content);
  if (!w) {
    Logf("sync: failed to write {}: {}", p.path, w.error());
    return false;
  }
  // Recorded under the peer's hash once committed; the path's handlers wait
  // until then, and a failed write leaves other bytes on disk.
  recorded_.Put(p.path, p.hash, std::move(*content));
  std::lock_guard g(commit_mu_);
  in_flight_.insert(p.path);
  staged_.push_back(StagedReceive{peer, std::move(p), std::move(*w)});
  return true;
}

bool Engine::HandleFileData(const p2p::PeerId& peer, const FileDataPayload& p, const std::string& a,
                            const Result<std::string>& content, Outbox& out) {
  const std::string& s = p.path;

  if (auto pit = pending_conflicts_.find(s); pit != pending_conflicts_.end()) {
    PendingConflict pc = std::move(pit->second);
    pending_conflicts_.erase(pit);
    if (MergeSameContent(s, p.versions, p.hash, out)) return false;
    StoreConflict(SyncConflict{s, pc.local_hash, p.hash, pc.remote_peer, Now(), pc.local_content,
                               content ? *content : std::string(), p.versions},
                  peer, out);
    return false;
  }

  if (!content) {
    Logf("sync: failed to write {}: {}", s, content.error());
    return false;
  }
  if (KeepUnrecordedLocalChange(peer, s, a, p, *content, out)) return false;
  if (auto it = state_.files.find(s); it != state_.files.end()) {
    switch (CompareVersions(it->second.versions, p.versions)) {
      case Comparison::kLocalNewer:
        return false;  // a stale copy (late or reordered): what is here is newer
      case Comparison::kConcurrent:
        if (it->second.deleted) break;  // restoring the file loses nothing
        if (MergeSameContent(s, p.versions, p.hash, out) || ConflictKnown(s, p.versions, p.hash)) return false;
        {
          // Changed here since it was requested: keep both sides for the user.
          auto local = ReadRegularFile(a);
          StoreConflict(SyncConflict{s, it->second.hash, p.hash, peer.ToString(), Now(),
                                     local ? *local : std::string(), *content, p.versions},
                        peer, out);
        }
        return false;
      case Comparison::kEqual:
        // A repeated transfer of the version already here: the file holds it
        // (or the user just removed it), so a rewrite could only race a save.
        if (!it->second.deleted && it->second.hash == p.hash) return false;
        break;
      case Comparison::kRemoteNewer:
        SettleConflicts(s);
        break;
    }
  }
  return true;
}

void Engine::RecordFileData(const p2p::PeerId& peer, const FileDataPayload& p, Outbox& out) {
  const std::string& s = p.path;
  // Merged with what is here now: a catch-up may have merged a vector into
  // the entry while the file was written.
  VersionVector local;
  if (auto it = state_.files.find(s); it != state_.files.end()) local = it->second.versions;
  state_.files[s] = FileVersion{p.hash, p.modified, p.size, MergeVersions(local, p.versions), false, 0};
  out.events.push_back({"file-synced", {{"path", s}, {"peerId", peer.ToString()}}});
}

// A file on disk that differs from both its state entry and the received
// content holds a local change the engine has not seen yet (its watcher event
// may be waiting for the lock). It is recorded and announced as the watcher
// would have done; the received version then replaces it only if it is newer,
// becomes a stored conflict if concurrent, and is dropped otherwise. Returns
// whether the received data was consumed here.
bool Engine::KeepUnrecordedLocalChange(const p2p::PeerId& peer, const std::string& s, const std::string& a,
                                       const FileDataPayload& data, const std::string& content, Outbox& out) {
  struct stat st{};
  if (::stat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // nothing there to lose
  // The bytes recorded last, when the file still holds them, are compared
  // in pieces rather than read whole and hashed.
  const auto known = recorded_.Match(s, a);
  const auto read = known ? Result<std::string>() : ReadRegularFile(a);
  if (!read) {
    Logf("sync: failed to write {}: {}", s, read.error());
    return true;  // unreadable: cannot tell whether it would be lost
  }
  const std::string* disk = known ? known->bytes.get() : &*read;
  const std::string disk_hash = known ? known->hash : HashBytes(*disk);
  if (disk_hash == data.hash) return false;
  auto it = state_.files.find(s);
  const bool recorded = it != state_.files.end() && !it->second.deleted && it->second.hash == disk_hash;
  if (recorded) return false;

  state_.RecordLocalChange(s, disk_hash, st.st_mtim.tv_sec, static_cast<int64_t>(disk->size()));
  const Comparison cmp = CompareVersions(state_.files[s].versions, data.versions);
  if (cmp == Comparison::kRemoteNewer) return false;  // the peer already saw this change
  if (cmp == Comparison::kConcurrent)
    StoreConflict(SyncConflict{s, disk_hash, data.hash, peer.ToString(), Now(), *disk, content, data.versions}, peer,
                  out);
  SaveState();
  out.background_broadcasts.push_back({s, AnnounceFor(s)});
  return true;
}

void Engine::HandleFileDelete(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out) {
  FileDeletePayload p;
  if (!UnmarshalPayload(m, &p)) return;
  auto a = ResolvePeerPath(home_, p.path);
  if (!a) return;
  // Only a file goes to the trash; a directory by that name is left alone.
  if (auto st = Lstat(*a); st && !S_ISDIR(st->st_mode)) (void)TrashFile(home_, *a, Now());
  // The vectors are merged, not replaced: dropping the local one could move
  // this device's own counter back, and its next change would then reuse a
  // counter that peers already hold for another version and be taken as old.
  VersionVector local;
  if (auto it = state_.files.find(p.path); it != state_.files.end()) local = it->second.versions;
  state_.files[p.path] = FileVersion{"", 0, 0, MergeVersions(local, p.versions), true, p.deleted_at};
  SaveState();
  out.events.push_back({"file-deleted-remote", {{"path", p.path}, {"peerId", peer.ToString()}}});
}

void Engine::HandleSyncRequest(const p2p::PeerId& peer, Outbox& out) {
  out.replies.emplace_back(peer, EncodeMessage(kSyncStateType, SyncStatePayload{state_.files}));
}

void Engine::HandleSyncState(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out) {
  SyncStatePayload p;
  if (!UnmarshalPayload(m, &p)) return;
  bool offered = false;
  for (const auto& [s, remote] : p.files) {
    if (!ResolvePeerPath(home_, s)) continue;
    if (!manifest_.IsPathSynced(s)) {
      if (!remote.deleted && NoteOffered(peer, s)) offered = true;
      continue;
    }
    auto it = state_.files.find(s);
    bool wanted = it == state_.files.end() ? !remote.deleted : false;
    if (it != state_.files.end()) {
      switch (CompareVersions(it->second.versions, remote.versions)) {
        case Comparison::kRemoteNewer:
          SettleConflicts(s);
          wanted = remote.deleted || !MergeSameContent(s, remote.versions, remote.hash, out);
          break;
        case Comparison::kConcurrent:
          if (!remote.deleted && MergeSameContent(s, remote.versions, remote.hash, out)) break;
          // Both sides changed the file and the announcements were lost (a
          // peer was down or unreachable): without a conflict here the two
          // copies would stay apart for good. Opened as an announcement
          // would; a remote deletion is simply fetched (it comes back as a
          // "file-delete", and this copy goes to the trash).
          // Every later catch-up must not store the same conflict again.
          wanted = !pending_conflicts_.contains(s) && !ConflictKnown(s, remote.versions, remote.hash);
          if (wanted && !remote.deleted) {
            auto a = ResolvePeerPath(home_, s);
            auto content = ReadRegularFile(*a);
            pending_conflicts_[s] = PendingConflict{content ? *content : "", it->second.hash, peer.ToString()};
            out.events.push_back({"sync-conflict", {{"path", s}, {"peerId", peer.ToString()}}});
          }
          break;
        case Comparison::kLocalNewer:
        case Comparison::kEqual:
          break;
      }
    }
    if (wanted) out.replies.emplace_back(peer, EncodeMessage(kFileRequest, FileRequestPayload{s}));
  }
  if (offered) OfferEvent(peer, out);
  PushMissing(peer, p.files, out);
}

}  // namespace qb::sync
