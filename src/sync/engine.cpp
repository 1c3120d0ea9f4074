#include "sync/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "sync/syncable.h"

namespace qb::sync {

Engine::Engine(NodeHost& node, EngineOptions options)
    : node_(node),
      home_(Clean(options.home.empty() ? HomeDir() : options.home)),
      data_dir_(DataDir(home_)),
      clock_(options.clock ? options.clock : &SystemClock()),
      options_(std::move(options)),
      replies_(tasks_, options_.streams_per_peer,
               [this](const p2p::PeerId& peer, const std::string& bytes) { return node_.SendToPeer(peer, bytes); }) {
  state_ = LoadSyncState(data_dir_);
  state_.local_id = node_.PeerID().ToString();
  peers_.peers = LoadPeers(data_dir_);
  manifest_ = LoadManifest(data_dir_);
}

Engine::~Engine() {
  StopBackground();
  tasks_.Wait();
}

void Engine::StopBackground() {
  {
    std::lock_guard g(loop_mu_);
    loop_stop_ = true;
  }
  loop_cv_.notify_all();
  if (delivery_.joinable()) delivery_.join();
  if (watch_) watch_->Stop();
}

void Engine::Start() {
  if (options_.watch_files) {
    auto w = SyncedFileWatch::Start([this](const std::string& p) { OnLocalFileChange(p); }, options_.watch);
    if (w) watch_ = std::move(*w);
    else Logf("sync: cannot watch synced files: {}", w.error());
    WatchSyncedFiles();
  }
  TrustPaired();
  tasks_.Spawn([this] { Reconcile(); });
  if (options_.exchange_interval.count() > 0 || options_.retry_interval.count() > 0)
    delivery_ = std::thread([this] { DeliveryLoop(); });
}

void Engine::WatchSyncedFiles() {
  if (!watch_) return;
  std::vector<std::string> files;
  {
    Locked l(*this);
    for (const auto& s : manifest_.synced_paths) files.push_back(ResolveAbsPath(home_, s));
    if (manifest_.mode == "all")  // every syncable file: the ones known so far
      for (const auto& [s, f] : state_.files) files.push_back(ResolveAbsPath(home_, s));
  }
  std::erase_if(files, [&](const std::string& a) { return !HasPrefix(a, home_ + "/"); });
  watch_->WatchFiles(files);
}

void Engine::Stop() {
  stopped_.store(true);
  StopBackground();
  Locked l(*this);
  SaveState();
  (void)SavePeers(data_dir_, peers_.peers);
  (void)SaveManifest(data_dir_, manifest_);
}

void Engine::SaveState() {
  const auto every = options_.state_save_interval;
  // The first save is never put off: the clock's zero is the boot, which may
  // be less than an interval ago.
  const bool first = last_state_save_ == std::chrono::steady_clock::time_point{};
  if (every.count() <= 0 || stopped_.load() || first) {
    WriteState();
    return;
  }
  state_dirty_ = true;
  if (state_save_pending_) return;
  state_save_pending_ = true;
  // Written by a task, from a copy: the engine lock is not held while a
  // large state is serialised and synced to disk, which would hold up every
  // message being handled meanwhile.
  tasks_.Spawn([this, at = last_state_save_ + every] {
    {
      // Stop ends the wait: it writes the state itself.
      std::unique_lock g(loop_mu_);
      loop_cv_.wait_until(g, at, [this] { return loop_stop_; });
    }
    SyncState copy;
    uint64_t gen;
    {
      Locked l(*this);
      state_save_pending_ = false;
      if (!state_dirty_) return;
      copy = state_;
      gen = ++state_gen_;
      last_state_save_ = std::chrono::steady_clock::now();
      state_dirty_ = false;
    }
    WriteStateCopy(copy, gen);
  });
}

void Engine::WriteState() {
  WriteStateCopy(state_, ++state_gen_);
  last_state_save_ = std::chrono::steady_clock::now();
  state_dirty_ = false;
}

void Engine::WriteStateCopy(const SyncState& s, uint64_t gen) {
  // Writes of the file are serialised, and a copy older than the one last
  // written is dropped rather than put back over it.
  std::lock_guard g(state_write_mu_);
  if (gen <= state_written_gen_) return;
  state_written_gen_ = gen;
  // Errors are ignored: memory stays authoritative and the next change or
  // Stop writes the file again.
  (void)s.Save(SyncStatePath(data_dir_));
}

void Engine::Reconcile() {
  const auto scanned = ScanSyncableFiles(home_);
  Locked l(*this);
  bool recorded = false;
  for (const auto& [path, info] : scanned) {
    auto it = state_.files.find(path);
    if (it == state_.files.end() || it->second.hash != info.hash) {
      state_.RecordLocalChange(path, info.hash, info.modified, info.size);
      recorded = true;
    }
  }
  if (recorded) SaveState();
  Logf("sync: reconciliation complete, {} files tracked", state_.files.size());
  if (manifest_.mode == "all" && watch_) tasks_.Spawn([this] { WatchSyncedFiles(); });
}

std::string FormatDetails(const EventDetails& details) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : details) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + v;
  }
  return s + "]";
}

void Engine::EmitEvent(const std::string& name, const EventDetails& details) {
  if (options_.events) {
    Json payload = Json::object();
    for (const auto& [k, v] : details) payload[k] = v;
    options_.events->Emit(name, payload);
  }
  Logf("[node] event {}: {}", name, FormatDetails(details));
}

std::set<std::string> Engine::Flush(Outbox& out) {
  for (auto& [name, details] : out.events) EmitEvent(name, details);
  std::set<std::string> reached = DeliverAll(out.broadcasts);
  for (auto& b : out.background_broadcasts)
    tasks_.Spawn([this, b = std::move(b)] { (void)Deliver(b); });
  for (auto& [peer, bytes] : out.replies) replies_.Push(peer, std::move(bytes));
  out = Outbox{};
  return reached;
}

std::string Engine::AnnounceFor(const std::string& sync_path) const {
  const FileVersion& f = state_.files.at(sync_path);
  return EncodeMessage(kFileAnnounce, FileAnnouncePayload{sync_path, f.hash, f.versions, f.modified, f.size});
}

void Engine::Announce(const std::string& sync_path, Outbox& out) {
  out.broadcasts.push_back({sync_path, AnnounceFor(sync_path)});
}

bool Engine::IsPairedPeer(const p2p::PeerId& peer) {
  Locked l(*this);
  return peers_.IsPaired(peer);
}

std::vector<PeerInfo> Engine::GetPairedPeers() {
  Locked l(*this);
  return peers_.peers;
}

void Engine::TrustPaired() {
  std::vector<p2p::PeerId> ids;
  for (const PeerInfo& p : GetPairedPeers())
    if (auto id = p2p::PeerId::Decode(p.id)) ids.push_back(*id);
  node_.TrustPeers(ids);
}

Status Engine::AddPeer(const p2p::PeerId& id, const std::string& name) {
  Status saved;
  {
    Locked l(*this);
    peers_.AddPeer(id, name, *clock_);
    saved = SavePeers(data_dir_, peers_.peers);
  }
  TrustPaired();
  return saved;
}

Status Engine::RemovePeer(const std::string& id_text) {
  Status saved;
  {
    Locked l(*this);
    peers_.RemovePeer(id_text);
    offers_.erase(id_text);
    saved = SavePeers(data_dir_, peers_.peers);
  }
  TrustPaired();
  return saved;
}

void Engine::OnLocalFileChange(const std::string& abs_path) {
  if (!IsSyncable(home_, abs_path)) return;
  const std::string s = ToRelPath(home_, abs_path);
  if (SkipSyncFile(s)) return;
  Outbox out;
  {
    // A file a peer's data just replaced is recorded before this looks at it.
    auto path_lock = LockPath(s);
    Locked l(*this);
    if (!manifest_.IsPathSynced(s)) return;
    struct stat st{};
    if (::stat(abs_path.c_str(), &st) != 0) {
      const int err = errno;
      // A path already recorded as deleted (a peer's deletion just moved the
      // file to the trash) is no new change: announcing it again would echo
      // every deletion back around the peers with a fresh counter each time.
      auto it = state_.files.find(s);
      const bool known = it != state_.files.end() && it->second.deleted;
      if (!known && (err == ENOENT || err == ENOTDIR)) HandleLocalDeletion(s, out);
      // other errors leave the state as it was
    } else {
      auto bytes = ReadRegularFile(abs_path);
      if (!bytes) return;
      const std::string hash = recorded_.Hash(s, *bytes);
      auto it = state_.files.find(s);
      if (it != state_.files.end() && it->second.hash == hash) return;  // unchanged, or just written for a peer
      state_.RecordLocalChange(s, hash, st.st_mtim.tv_sec, st.st_size);
      SaveState();
      Announce(s, out);
      // The peers ask for these bytes next.
      recorded_.Put(s, hash, std::move(*bytes));
    }
  }
  Flush(out);
}

void Engine::HandleLocalDeletion(const std::string& s, Outbox& out) {
  const int64_t now = Now();
  state_.RecordDeletion(s, now);
  SaveState();
  out.broadcasts.push_back({s, EncodeMessage(kFileDelete, FileDeletePayload{s, state_.files[s].versions, now})});
}

namespace {

struct LocalChange {
  std::string path;
  std::string hash;
  int64_t modified = 0;
  int64_t size = 0;
};

// The file of a sync path as it is now, read without the engine lock.
Result<LocalChange> ReadLocalChange(const std::string& home, const std::string& s) {
  const std::string a = ResolveAbsPath(home, s);
  // A sync path that climbs out of the home directory never names a synced file.
  if (!HasPrefix(a, home + "/")) return Fail(fmt::format("hash file {}: path is outside user home", s));
  auto hash = HashFile(a);
  if (!hash) return Wrap(fmt::format("hash file {}", s), hash.error());
  auto st = Stat(a);
  if (!st) return Wrap(fmt::format("stat file {}", s), st.error());
  return LocalChange{s, *hash, st->st_mtim.tv_sec, st->st_size};
}

}  // namespace

Status Engine::SyncFile(const std::string& s, size_t* delivered) {
  Outbox out;
  {
    auto path_lock = LockPath(s);
    auto c = ReadLocalChange(home_, s);
    if (!c) return std::unexpected(c.error());
    Locked l(*this);
    state_.RecordLocalChange(s, c->hash, c->modified, c->size);
    SaveState();
    Announce(s, out);
  }
  const size_t reached = Flush(out).size();
  if (delivered) *delivered = reached;
  return {};
}

namespace {
// A batch of at least this many files goes out as "sync-state" messages of
// its entries, this many entries each, rather than one announcement per
// file: a peer takes either the same way (it asks for what it lacks), and a
// first sync of thousands of files then waits for a few streams, not one per
// file. Each message holds options_.state_batch_chunk entries at most.
constexpr size_t kStateBatchMin = 64;
}  // namespace

// One batch. A small one: every file is read first, all are recorded under
// one lock and announced one by one. A large one goes out in chunks of
// options_.state_batch_chunk files, each read, recorded and sent as one
// "sync-state" while the next chunk is read: the peer starts fetching the
// first files while the rest are still being hashed. Either way the state is
// saved once, after the whole batch is recorded.
Status Engine::SyncFiles(const std::vector<std::string>& sync_paths, size_t* delivered) {
  std::vector<std::string> errors;
  const bool large = sync_paths.size() >= kStateBatchMin;
  const size_t chunk = large ? std::max<size_t>(options_.state_batch_chunk, 1) : sync_paths.size();
  size_t recorded = 0;
  std::optional<std::set<std::string>> reached;  // the peers that got every message so far
  std::thread sending;  // the previous chunk's message
  auto send = [this, &reached](Outbox out) {
    std::set<std::string> got = Flush(out);
    if (!reached) reached = std::move(got);
    else std::erase_if(*reached, [&](const std::string& p) { return !got.contains(p); });
  };
  for (size_t i = 0; i < sync_paths.size(); i += chunk) {
    std::vector<LocalChange> changes;
    for (size_t j = i; j < std::min(sync_paths.size(), i + chunk); ++j) {
      const std::string& s = sync_paths[j];
      auto path_lock = LockPath(s);
      if (auto c = ReadLocalChange(home_, s); !c) errors.push_back(c.error());
      else changes.push_back(std::move(*c));
    }
    if (changes.empty()) continue;
    Outbox out;
    {
      Locked l(*this);
      for (const auto& c : changes) state_.RecordLocalChange(c.path, c.hash, c.modified, c.size);
      if (!large) {
        for (const auto& c : changes) Announce(c.path, out);
      } else {
        SyncStatePayload p;
        Broadcast b;
        for (const auto& c : changes) {
          p.files.emplace(c.path, state_.files.at(c.path));
          b.paths.push_back(c.path);
        }
        b.bytes = EncodeMessage(kSyncStateType, p);
        out.broadcasts.push_back(std::move(b));
      }
    }
    recorded += changes.size();
    // Messages leave in order, one chunk's while the next is read.
    if (sending.joinable()) sending.join();
    // Held apart from the thread's arguments: a thread that cannot start
    // leaves the messages here to be sent on this one.
    auto box = std::make_shared<Outbox>(std::move(out));
    try {
      sending = std::thread([&send, box] { send(std::move(*box)); });
    } catch (const std::system_error&) {
      send(std::move(*box));
    }
  }
  if (sending.joinable()) sending.join();
  if (recorded > 0) {
    Locked l(*this);
    SaveState();
  }
  if (delivered) *delivered = recorded == 0 || !reached ? 0 : reached->size();
  if (errors.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
  return Fail("sync errors: " + joined);
}

Json Engine::GetSyncStatus() {
  std::vector<PeerInfo> peers;
  size_t tracked;
  {
    Locked l(*this);
    peers = peers_.peers;
    tracked = state_.files.size();
  }
  // Connection state comes from the node, asked without the lock.
  int connected = 0;
  for (const auto& p : peers) {
    auto id = p2p::PeerId::Decode(p.id);
    if (id && node_.IsConnected(*id)) ++connected;
  }
  Json j = Json::object();
  j["peerId"] = node_.PeerID().ToString();
  j["humanId"] = node_.HumanID();
  j["totalPeers"] = peers.size();
  j["connectedPeers"] = connected;
  j["trackedFiles"] = tracked;
  j["running"] = true;
  return j;
}

SyncManifest Engine::GetManifest() {
  Locked l(*this);
  return manifest_;
}

Status Engine::AddToManifest(const std::vector<std::string>& sync_paths) {
  Status saved;
  {
    Locked l(*this);
    manifest_.AddPaths(sync_paths);
    saved = SaveManifest(data_dir_, manifest_);
  }
  WatchSyncedFiles();
  return saved;
}

Status Engine::RemoveFromManifest(const std::vector<std::string>& sync_paths) {
  Locked l(*this);
  for (const auto& s : sync_paths) manifest_.RemovePath(s);
  return SaveManifest(data_dir_, manifest_);
}

SyncState Engine::GetState() {
  Locked l(*this);
  return state_;
}

}  // namespace qb::sync
