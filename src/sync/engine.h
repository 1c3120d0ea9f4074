// The sync engine: the one owner per process of the device's sync state,
// paired peers, manifest and pending conflicts. It turns local changes into
// announcements, answers peers' messages, keeps conflicts and reports status.
// It reaches the network only through NodeHost and is reached through
// SyncEngine and the methods below, from any thread.
//
// One lock guards everything. It is never held while a message is sent:
// broadcasts run after it is released, replies and catch-up requests from
// background tasks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "core/safe_write.h"
#include "sync/file_watch.h"
#include "sync/manifest.h"
#include "sync/message.h"
#include "sync/node_host.h"
#include "sync/peer_queue.h"
#include "sync/peers.h"
#include "sync/recorded_content.h"
#include "sync/state.h"
#include "sync/tasks.h"

namespace qb::sync {

inline constexpr std::string_view kKeepLocal = "keep-local";
inline constexpr std::string_view kKeepRemote = "keep-remote";
inline constexpr std::string_view kKeepBoth = "keep-both";

struct EngineOptions {
  std::string home;              // the home directory; empty means the user's
  const Clock* clock = nullptr;  // nullptr means the system clock
  // Streams open at once to one peer for replies and catch-up requests; the
  // rest wait in order. A first sync of thousands of files is bound by the
  // round trip of each one-message stream, so many run at once; they stay
  // well under the muxer's stream limit and within what a host serves of a
  // paired peer at once (replies only go to a peer that asked, which pairs
  // us and so serves us at the trusted bounds).
  size_t streams_per_peer = 8;
  // Entries per "sync-state" message when a large batch (SyncFiles) goes
  // out that way; kept well under the message size limit.
  size_t state_batch_chunk = 2000;
  // Streams at once for the announcements of one large batch (SyncFiles).
  // With the reply streams they stay within what a peer's host serves of one
  // peer at once (8 streams waiting or running); more would be refused.
  size_t broadcast_streams = 2;
  // Watch the synced files where they are (the App does; tests may report
  // changes through OnLocalFileChange instead).
  bool watch_files = false;
  FileWatchOptions watch;
  // Delivery that survives outages: every connected paired peer is asked for
  // its sync state at `exchange_interval`, and peers that missed an
  // announcement at `retry_interval`. Zero: no such loop.
  std::chrono::milliseconds exchange_interval{0};
  std::chrono::milliseconds retry_interval{0};
  // The state file is written at most once per interval: changes in between
  // are written by a background task when it is over, and at Stop. A large
  // first sync would otherwise rewrite the whole file for every file that
  // arrives. Zero: every change is written at once. A crash loses at most
  // the last interval's entries: the start-up rescan re-hashes the files and
  // records what differs, and the next catch-up merges equal content with
  // the peers' versions (no conflict), so nothing written is lost.
  std::chrono::milliseconds state_save_interval{0};
  // For tests: asked before each step of committing received files (see
  // CommitStagedWrites); true makes that step fail.
  std::function<bool(CommitStep, size_t)> commit_fault;
  // Where the page's events go ("file-synced", "sync-conflict", ...); they
  // are logged either way.
  EventSink* events = nullptr;
};

class Engine final : public SyncEngine {
 public:
  // Loads state, peers and manifest from HOME/.quillbay; never fails.
  explicit Engine(NodeHost& node, EngineOptions options = {});
  // Waits for the background tasks still running.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the one-time rescan in the background and returns at once.
  void Start();
  // Raises the stop signal and saves state, peers and manifest.
  void Stop();

  // SyncEngine.
  bool IsPairedPeer(const p2p::PeerId& peer) override;
  std::vector<PeerInfo> GetPairedPeers() override;
  void HandleIncoming(const p2p::PeerId& peer, std::string_view bytes) override;

  // Dispatch of one decoded message; dropped unless `peer` is paired (an
  // unpaired "sync-request" only raises "sync-pair-request").
  // Taken by value: a "file-data" content is moved out, not copied.
  void HandleMessage(const p2p::PeerId& peer, SyncMessage message);

  Status AddPeer(const p2p::PeerId& id, const std::string& name);
  Status RemovePeer(const std::string& id_text);

  // For every change event of the file watcher (absolute path).
  void OnLocalFileChange(const std::string& abs_path);
  // Records the file as changed (own counter + 1) and announces it. When
  // `delivered` is given, it receives how many paired peers got the announcement.
  Status SyncFile(const std::string& sync_path, size_t* delivered = nullptr);
  // SyncFile for each; "sync errors: a; b" when any failed. `delivered`: how
  // many paired peers got every announcement that was made.
  Status SyncFiles(const std::vector<std::string>& sync_paths, size_t* delivered = nullptr);

  // Delivery. Per paired peer (ID text), the synced paths whose announcement
  // did not reach it and that it has not shown to hold since.
  std::map<std::string, std::set<std::string>> Undelivered();
  // Asks paired peers for their sync state: every connected one, or only the
  // ones with undelivered changes (dialled if need be). Their answers bring
  // in what this device lacks and send what they lack. Blocking: sends.
  void ExchangeSyncState(bool only_undelivered);

  // "peerId", "humanId", "totalPeers", "connectedPeers", "trackedFiles", "running".
  Json GetSyncStatus();

  SyncManifest GetManifest();
  Status AddToManifest(const std::vector<std::string>& sync_paths);
  Status RemoveFromManifest(const std::vector<std::string>& sync_paths);

  // Paths a paired device syncs that this one does not: offered to the user
  // ("sync-share-offer"), never taken in silently.
  struct ShareOffer {
    std::string peer_id;
    std::string device;  // the name given at pairing, else the human-readable ID
    std::vector<std::string> paths;
  };
  std::vector<ShareOffer> GetShareOffers();
  // Adds the device's offered paths to the manifest and asks it for them;
  // returns how many paths were added. Fails when nothing is offered.
  Result<size_t> AcceptShareOffer(const std::string& peer_id);
  // Forgets the offer; the same paths are not offered again until restart.
  void DeclineShareOffer(const std::string& peer_id);

  std::vector<SyncConflict> GetConflicts();
  // "keep-local", "keep-remote" or "keep-both" for the first stored conflict of `path`.
  Status ResolveConflict(const std::string& path, const std::string& resolution);

  // A copy of the state, for status views and tests.
  SyncState GetState();
  const std::string& Home() const { return home_; }
  bool Stopped() const { return stopped_.load(); }
  // Blocks until every background task has finished; returns how many ran
  // since the last call.
  size_t WaitForBackgroundTasks() { return tasks_.Wait(); }
  // Whether the calling thread holds the engine lock (for checks in tests).
  bool LockHeldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  struct PendingConflict {
    std::string local_content;
    std::string local_hash;
    std::string remote_peer;
  };

  // One message for every paired peer; `path` is what a peer that misses it
  // lacks (kept for a retry).
  struct Broadcast {
    std::string path;
    std::string bytes;
    std::vector<std::string> paths;  // a batch's "sync-state": the paths it carries
  };
  // What a locked section leaves to do once the lock is released.
  struct Outbox {
    std::vector<std::pair<std::string, EventDetails>> events;
    std::vector<std::pair<p2p::PeerId, std::string>> replies;  // through the peer's send queue
    std::vector<Broadcast> broadcasts;                         // on the calling thread
    std::vector<Broadcast> background_broadcasts;              // from a task
  };

  // The engine lock, remembering its owner so that sends can be checked
  // against it.
  class Locked {
   public:
    explicit Locked(Engine& e) : e_(e) {
      e_.mu_.lock();
      e_.owner_.store(std::this_thread::get_id());
    }
    ~Locked() {
      e_.owner_.store(std::thread::id());
      e_.mu_.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Engine& e_;
  };

  void Reconcile();
  // Tells the node which peers are paired now (never with the lock held).
  void TrustPaired();
  void HandleLocalDeletion(const std::string& sync_path, Outbox& out);
  // Runs what the outbox holds; returns the peers (ID text) that got every
  // broadcast made on the calling thread.
  std::set<std::string> Flush(Outbox& out);
  // To the page through options_.events, and to the log.
  void EmitEvent(const std::string& name, const EventDetails& details);
  // Sends one broadcast to each paired peer; a peer it does not reach keeps
  // the path as undelivered. Returns the peers reached.
  std::set<std::string> Deliver(const Broadcast& b);
  // Deliver for each, a large batch over a few streams at once; returns the
  // peers that got every one.
  std::set<std::string> DeliverAll(std::vector<Broadcast>& broadcasts);
  // The lock of one sync path. Taken before the engine lock, by every
  // handler of a message about one path and by local changes, and released
  // before anything is sent: a file read or written without the engine lock
  // is never seen half-recorded by another handler of the same path (nor a
  // freshly written file taken for a local change).
  std::mutex& PathLock(const std::string& sync_path);
  // The path's lock, taken once the path has no received file waiting to be
  // committed (a staged file counts as held by its writer until recorded).
  std::unique_lock<std::mutex> LockPath(const std::string& sync_path);
  // Group commit of received files. ReceiveFileData stages the file (its
  // temporary file written, not synced) and queues it; the handler that
  // finds no commit running commits everything queued, and a task the rounds
  // after that until the queue is empty: each batch is made durable at once,
  // each file renamed into place, and only then recorded. A lone file is
  // committed at once; files arriving while a commit runs join the next
  // round instead of each waiting for its own sync.
  struct StagedReceive {
    p2p::PeerId peer;
    FileDataPayload data;  // content emptied
    StagedWrite write;
  };
  void CommitReceived();
  // One round; whether more was queued meanwhile (else the commit ends).
  bool CommitRound();
  // With the lock held, on a peer's sync state: sends it what it lacks and
  // forgets what it holds now.
  void PushMissing(const p2p::PeerId& peer, const std::map<std::string, FileVersion>& remote, Outbox& out);
  void DeliveryLoop();
  // Ends the delivery loop, the wait of a pending state write and the file
  // watch; no callback runs afterwards.
  void StopBackground();
  void WatchSyncedFiles();
  // With the lock held: writes the state now, or marks it for the
  // background write (state_save_interval).
  void SaveState();
  void WriteState();
  // Writes `s`, the state as of generation `gen`, unless a later one was
  // written already. Never needs the engine lock.
  void WriteStateCopy(const SyncState& s, uint64_t gen);
  int64_t Now() const { return clock_->NowUnix(); }
  std::string AnnounceFor(const std::string& sync_path) const;

  // A syncable path a paired peer holds and the manifest lacks: kept as
  // offered. Returns whether it is new to the offer.
  bool NoteOffered(const p2p::PeerId& peer, const std::string& sync_path);
  // "sync-share-offer" for the peer's offer as it stands.
  void OfferEvent(const p2p::PeerId& peer, Outbox& out);

  // "sync-pair-request" for an unpaired sender of "sync-request", rate-limited per sender.
  void NotePairRequest(const p2p::PeerId& peer, Outbox& out);
  void HandleFileAnnounce(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out);
  // "file-request" and "file-data" read or write the file without the engine
  // lock (the path's lock is held), so that transfers of many files overlap
  // their disk work; the decisions around it are taken under the lock.
  void ServeFileRequest(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out);
  // A queued "file-request", served on the peer's send lane: returns the
  // answer to send there (empty: none).
  std::string ServeQueuedRequest(const p2p::PeerId& peer, const SyncMessage& m);
  // Returns whether it queued a staged file (CommitReceived is then due,
  // once the path's lock is released).
  bool ReceiveFileData(const p2p::PeerId& peer, SyncMessage& m, Outbox& out);
  // With the lock held. The data to send back (content not yet filled in),
  // if any; `content` is the file as read just before (null: unreadable),
  // `hash` its hash.
  std::optional<FileDataPayload> HandleFileRequest(const p2p::PeerId& peer, const std::string& sync_path,
                                                   const std::string& abs_path, const std::string* content,
                                                   const std::string& hash, Outbox& out);
  // With the lock held. Whether the received content is to be written.
  bool HandleFileData(const p2p::PeerId& peer, const FileDataPayload& p, const std::string& abs_path,
                      const Result<std::string>& content, Outbox& out);
  // With the lock held, after the received content was written.
  // The caller saves the state.
  void RecordFileData(const p2p::PeerId& peer, const FileDataPayload& p, Outbox& out);
  void HandleFileDelete(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out);
  void HandleSyncRequest(const p2p::PeerId& peer, Outbox& out);
  void HandleSyncState(const p2p::PeerId& peer, const SyncMessage& m, Outbox& out);
  // Conflict bookkeeping (conflicts.cpp). One stored conflict per path: a
  // later one for the same path replaces it in place.
  void StoreConflict(SyncConflict c, const p2p::PeerId& sender, Outbox& out);
  // Whether this remote version is already a stored conflict.
  bool ConflictKnown(const std::string& sync_path, const VersionVector& remote, const std::string& remote_hash) const;
  // A peer's version that already holds everything known here settles the
  // conflicts stored for the path: the peer has seen this side's content.
  void SettleConflicts(const std::string& sync_path);
  // Equal content is never a conflict: takes the remote vector into the
  // local entry when the hashes match (and announces the merged version when
  // the peer lacks part of it). Returns whether it applied.
  bool MergeSameContent(const std::string& sync_path, const VersionVector& remote, const std::string& remote_hash,
                        Outbox& out);
  Status ResolveConflictLocked(const std::string& path, const std::string& resolution, Outbox& out);
  // Queues the announcement of the path's current entry to the paired peers.
  void Announce(const std::string& sync_path, Outbox& out);
  bool KeepUnrecordedLocalChange(const p2p::PeerId& peer, const std::string& sync_path, const std::string& abs_path,
                                 const FileDataPayload& data, const std::string& content, Outbox& out);

  NodeHost& node_;
  std::string home_;
  std::string data_dir_;
  const Clock* clock_;

  SyncState state_;
  PeerStore peers_;
  SyncManifest manifest_;
  std::map<std::string, PendingConflict> pending_conflicts_;
  // Unpaired senders already announced to the page, with the time; entries
  // expire after kPairRequestInterval and the map never exceeds
  // kMaxPairRequests, whatever the number of senders.
  static constexpr int64_t kPairRequestInterval = 60;
  static constexpr size_t kMaxPairRequests = 256;
  std::map<std::string, int64_t> pair_requests_;
  std::map<std::string, std::set<std::string>> undelivered_;  // peer ID text -> sync paths
  std::chrono::steady_clock::time_point last_state_save_{};
  bool state_dirty_ = false;         // changed since the last write
  bool state_save_pending_ = false;  // a background write is scheduled
  uint64_t state_gen_ = 0;           // copies of the state taken for writing, under the lock
  std::mutex state_write_mu_;        // taken after the engine lock, never before it
  uint64_t state_written_gen_ = 0;   // under state_write_mu_
  // Offered paths per paired peer (ID text), bounded per peer; declined paths
  // per peer are not offered again while the program runs.
  static constexpr size_t kMaxOfferedPaths = 10000;
  std::map<std::string, std::set<std::string>> offers_;
  std::map<std::string, std::set<std::string>> declined_;
  std::mutex mu_;
  std::array<std::mutex, 64> path_mu_;  // by hash of the path; collisions only wait
  // Group commit (CommitReceived). Taken after a path's lock, never with the
  // engine lock held.
  std::mutex commit_mu_;
  std::condition_variable commit_cv_;      // a path left in_flight_
  std::vector<StagedReceive> staged_;      // waiting for the next round
  std::set<std::string> in_flight_;        // staged or being committed, not yet recorded
  bool committing_ = false;                // a handler runs the rounds
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> stopped_{false};
  EngineOptions options_;

  std::unique_ptr<SyncedFileWatch> watch_;
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_stop_ = false;
  std::thread delivery_;

  // Bytes of the large files recorded last, so that reading one again right
  // after costs a comparison instead of a hash.
  static constexpr size_t kRecordedContentBudget = 16 << 20;
  RecordedContent recorded_{kRecordedContentBudget};

  PeerSendQueue replies_;  // drained by tasks_
  TaskGroup tasks_;  // last: destroyed (joined) first
};

}  // namespace qb::sync
