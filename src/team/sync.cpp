/*
 * Copies the team server's changes into the tool directories under the home directory, in the
 * background and on request. A pass asks for the changes since the last sync, checks and applies
 * them one by one, collects its edits of the managed-file map, and merges these into the state
 * file at the end. Start launches two detached threads, one for the first pass and one for the
 * periodic passes. Both share the Core object with TeamSync and keep it alive after TeamSync is
 * gone. PassLock is taken before the Core mutex and the store lock, and that order must stay.
 */
#include "team/sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/bounded_read.h"
#include "core/file_names.h"
#include "core/fs.h"
#include "core/safe_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/strings.h"
#include "skills/registry.h"

namespace qb::team {

namespace {

// Passes of every loop in the process run one at a time, so two passes never
// interleave their reads and writes of the state file.
std::mutex& PassLock() {
  static std::mutex mu;
  return mu;
}


std::string LinkEscape(std::string_view path) {
  return Quoted(path) + " leads outside home through a symbolic link";
}

// Compares whole path elements: "/home/ann" contains "/home/ann/x" but not "/home/anna". The root
// needs its own case because appending "/" to it would give "//".
bool Within(const std::string& root, const std::string& p) {
  if (root == "/") return HasPrefix(p, "/");
  return p == root || HasPrefix(p, root + "/");
}

// Tool directories below the home directory (the scanner's roots and the
// device-sync directories, the data directory excepted).
constexpr const char* kToolDirs[] = {".claude/agents", ".claude/skills", ".claude/commands",
                                     ".gemini/agents", ".kiro/steering", ".kiro/agents",
                                     ".amp/skills",    ".cursor/rules",  ".codex/agents"};

// The nearest existing ancestor of `p` (itself included), resolved through
// links, lies inside the real home directory.
bool StaysInHome(const std::string& real_home, std::string p) {
  // The target may not exist yet, so the loop climbs until something does: for ".claude/skills/x"
  // with only ".claude" present it goes up two levels. It ends at the top, where Dir returns its
  // argument.
  struct stat st;
  while (::lstat(p.c_str(), &st) != 0) {
    std::string up = Dir(p);
    if (up == p) break;
    p = up;
  }
  return Within(real_home, RealPathOr(p));
}

std::string LocalStamp() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

// Moves a file the program did not write out of the way, into the trash
// folder under a timestamped name that replaces nothing.
Result<std::string> KeepInTrash(const std::string& config_dir, const std::string& local) {
  std::string trash = Join(config_dir, "trash");
  if (auto r = MakeDirs(trash, 0755); !r) return Fail(r.error());
  std::string base = Join(trash, LocalStamp() + "-" + Base(local));
  std::string dest = base;
  struct stat st;
  // lstat also sees dangling links, so their names count as taken. A second "a.md" in the same
  // second gets the suffix ".1", the next one ".2".
  for (int i = 1; ::lstat(dest.c_str(), &st) == 0; ++i) dest = base + "." + std::to_string(i);
  if (::rename(local.c_str(), dest.c_str()) != 0) return Fail(SysError("rename", local, errno));
  return dest;
}

}  // namespace

// `local` is an absolute path spelled with the same home prefix. The program's data directory is
// ruled out first, so no later rule can admit it. A path then passes if the skills registry knows
// its tool, or if it lies below a listed directory; the directory itself does not pass.
bool IsManagedPlace(const std::string& home, const std::string& local) {
  if (!HasPrefix(local, home + "/")) return false;
  std::string rel = local.substr(home.size() + 1);
  if (Within(".quillbay", rel)) return false;
  if (skills::Classify(local).tool != "unknown") return true;
  for (const char* dir : kToolDirs) {
    if (HasPrefix(rel, std::string(dir) + "/")) return true;
  }
  return false;
}

// Held by shared_ptr in TeamSync and in both background threads. `mu` guards the fields from
// `running` to `last_sync`; the ones above it are set by the constructor and only read afterwards.
struct TeamSync::Core {
  std::shared_ptr<const Client> client;
  std::string config_dir;
  std::string home_dir;
  SyncOptions options;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  // Set once and not reset, so a loop that was stopped cannot be started again.
  bool stopped = false;
  bool started = false;
  bool first_done = false;
  int in_flight = 0;  // background passes in progress
  Time last_sync;

  Time Now() const { return options.now ? options.now() : Time::Now(); }

  // Checks only the text of the joined path; symbolic links are the business of StaysInHome.
  Result<std::string> Resolve(std::string_view path) const {
    std::string local = Join(home_dir, path);
    if (!Within(home_dir, local)) {
      return Fail("path traversal rejected: " + Quoted(path) + " resolves outside home");
    }
    return local;
  }

  // Where a delivered file may be written; the reason as an error otherwise.
  Status CheckPlace(std::string_view path, const std::string& local) const {
    if (!IsManagedPlace(home_dir, local)) {
      return Fail(Quoted(path) + " is not a tool file or inside a tool directory");
    }
    // Tests the parent directory, not the file: a link as the last element is handled at the
    // write.
    if (!StaysInHome(RealPathOr(home_dir), Dir(local))) {
      return Fail(LinkEscape(path));
    }
    return {};
  }

  // Applies one batch of changes. A failed request for the list or a failed save ends the pass
  // with an error, while trouble with a single entry is logged and the loop goes on.
  Status Pass() {
    std::lock_guard<std::mutex> pass(PassLock());
    // This copy only tells which files were managed when the pass began; the save at the end works
    // on a fresh one.
    TeamState state = LoadState(config_dir);
    Time since;
    {
      std::lock_guard<std::mutex> l(mu);
      since = last_sync;
    }
    if (since.IsZero()) since = Time::FromUnix(0);

    auto changes = client->GetChanges(since);
    if (!changes) return Fail(changes.error());

    // This pass's edits of the managed-file map (nullopt: withdrawn).
    std::map<std::string, std::optional<ManagedFile>> delta;
    // Edits of this pass win over the loaded state. If one reply lists a path first as written and
    // then as deleted, the second entry finds it managed and removes it.
    auto managed = [&](const std::string& p) {
      if (auto it = delta.find(p); it != delta.end()) return it->second.has_value();
      return state.managed_files.count(p) > 0;
    };

    for (const ChangeEntry& e : *changes) {
      if (auto c = CheckNewFileName(e.path); !c) {
        Logf("team-sync: skipping: {}", c.error());
        continue;
      }
      auto local = Resolve(e.path);
      if (!local) {
        Logf("team-sync: skipping {}: {}", e.path, local.error());
        continue;
      }
      if (e.deleted) {
        // Only files this program wrote are ever removed.
        if (!managed(e.path)) continue;
        // Deleting follows directory links just as writing does, so the parent is checked here
        // too.
        if (!StaysInHome(RealPathOr(home_dir), Dir(*local))) {
          Logf("team-sync: skipping {}: {}", e.path,
               LinkEscape(e.path));
          continue;
        }
        // unlink removes a link itself, not its target, and a file that is already gone is not
        // worth a message.
        if (::unlink(local->c_str()) != 0 && errno != ENOENT) {
          Logf("team-sync: failed to remove {}: {}", *local, SysError("remove", *local, errno));
        }
        delta[e.path] = std::nullopt;
        Logf("team-sync: removed {}", e.path);
        continue;
      }
      // Checked before the pull, so a refused path costs no download.
      if (auto ok = CheckPlace(e.path, *local); !ok) {
        Logf("team-sync: skipping {}: {}", e.path, ok.error());
        continue;
      }
      auto file = client->PullFile(e.path);
      if (!file) {
        Logf("team-sync: failed to pull {}: {}", e.path, file.error());
        continue;
      }
      if (auto r = MakeDirs(Dir(*local), 0755); !r) {
        Logf("team-sync: failed to create dir for {}: {}", *local, r.error());
        continue;
      }
      // Repeated because the pull takes time and MakeDirs may have added directories since the
      // first check.
      if (!StaysInHome(RealPathOr(home_dir), Dir(*local))) {
        Logf("team-sync: skipping {}: {}", e.path,
             LinkEscape(e.path));
        continue;
      }
      struct stat st;
      // Only unmanaged files come here; a managed one is overwritten without a copy in the trash.
      // lstat makes a link count as an existing file.
      if (!managed(e.path) && ::lstat(local->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A file the user put there: keep it unless it already holds this text.
        auto current = ReadUserFile(*local, {.no_follow = true});
        // A file that cannot be read is kept as well, since its content cannot be compared.
        if (!current || current->data != file->content) {
          auto kept = KeepInTrash(config_dir, *local);
          if (!kept) {
            Logf("team-sync: skipping {}: cannot keep existing file: {}", e.path, kept.error());
            continue;
          }
          Logf("team-sync: kept existing {} as {}", *local, *kept);
        }
      }
      // A link there (a dotfiles repository) is written through only while
      // it stays in the home directory.
      if (auto w = WriteUserFileWithin(home_dir, *local, file->content, 0644); !w) {
        Logf("team-sync: failed to write {}: {}", *local, w.error());
        continue;
      }
      // Reached only after a successful write, so a skipped entry leaves the earlier record as it
      // was.
      delta[e.path] = ManagedFile{e.path, e.sha256, e.version, e.tool};
      Logf("team-sync: synced {} (v{})", e.path, e.version);
    }

    Time now = Now();
    {
      std::lock_guard<std::mutex> l(mu);
      last_sync = now;
    }
    // Merge into the file as it is now, so a connect or disconnect that
    // happened during the pass is not undone.
    std::lock_guard<std::mutex> store(StoreLock(StateFilePath(config_dir)));
    // The store lock is held from this load to the save, because ConnectTeam and DisconnectTeam
    // change the same file. Only the paths in `delta` are touched, even if the connection has
    // ended, so written files remain known as the program's own.
    TeamState fresh = LoadState(config_dir);
    for (auto& [p, f] : delta) {
      if (f) fresh.managed_files[p] = *f;
      else fresh.managed_files.erase(p);
    }
    // The state keeps the address as the user gave it while the client trims it, so "host/" must
    // be trimmed to match "host". The time is stored only if the same server is still connected;
    // otherwise a late pass would overwrite the zero time set by a disconnect.
    std::string stored_url = fresh.server_url;
    while (!stored_url.empty() && stored_url.back() == '/') stored_url.pop_back();
    if (fresh.connected && stored_url == client->base_url()) fresh.last_sync = now;
    if (auto r = SaveState(config_dir, fresh); !r) {
      Logf("team-sync: failed to save state: {}", r.error());
      return r;
    }
    return {};
  }
};

TeamSync::TeamSync(std::shared_ptr<const Client> client, std::string config_dir, std::string home_dir,
                   SyncOptions options)
    : core_(std::make_shared<Core>()) {
  core_->client = std::move(client);
  core_->config_dir = std::move(config_dir);
  // Within and IsManagedPlace compare string prefixes, so a trailing "/" or a ".." in the home
  // path would break them.
  core_->home_dir = Clean(home_dir);
  core_->options = std::move(options);
}

TeamSync::~TeamSync() { Stop(); }

void TeamSync::Start() {
  {
    std::lock_guard<std::mutex> l(core_->mu);
    if (core_->running || core_->stopped) return;
    core_->running = true;
    core_->started = true;
    // The stored time is read only here; later passes go by the value in memory.
    core_->last_sync = LoadState(core_->config_dir).last_sync;
    // Counted before the thread exists, so WaitIdle cannot find the loop idle in between.
    core_->in_flight = 1;  // the first pass
  }
  std::shared_ptr<Core> core = core_;
  std::thread([core] {
    if (auto r = core->Pass(); !r) Logf("team-sync: initial sync error: {}", r.error());
    std::lock_guard<std::mutex> l(core->mu);
    --core->in_flight;
    core->first_done = true;
    core->cv.notify_all();
  }).detach();
  std::thread([core] {
    auto next = std::chrono::steady_clock::now() + core->options.interval;
    while (true) {
      {
        std::unique_lock<std::mutex> l(core->mu);
        // Returns true once `running` is false, which ends the thread, and false when the time is
        // up. The notification after a finished pass also wakes it, but the predicate sends it
        // back to waiting.
        if (core->cv.wait_until(l, next, [&] { return !core->running; })) break;
        ++core->in_flight;  // counted under the lock that Stop takes
      }
      if (auto r = core->Pass(); !r) Logf("team-sync: periodic sync error: {}", r.error());
      {
        std::lock_guard<std::mutex> l(core->mu);
        --core->in_flight;
        core->cv.notify_all();
      }
      // Ticks keep a fixed rhythm unless a pass overruns. With an interval of 10, a pass from 10
      // to 13 is followed by one at 20; a pass that ends at 35 moves the next to 45 instead of
      // making up the missed ticks.
      next += core->options.interval;
      auto now = std::chrono::steady_clock::now();
      if (next <= now) next = now + core->options.interval;
    }
  }).detach();
}

void TeamSync::Stop() {
  std::lock_guard<std::mutex> l(core_->mu);
  // Set even if the loop never ran, so a Start that comes later is refused.
  core_->stopped = true;
  if (!core_->running) return;
  core_->running = false;
  core_->cv.notify_all();
}

bool TeamSync::running() const {
  std::lock_guard<std::mutex> l(core_->mu);
  return core_->running;
}

// Runs on the caller's thread and waits for any other pass in the process. It works without Start,
// and WaitIdle does not count it.
Status TeamSync::SyncNow() { return core_->Pass(); }

Result<std::string> TeamSync::ResolveLocalPath(std::string_view path) const { return core_->Resolve(path); }

void TeamSync::WaitIdle() {
  std::unique_lock<std::mutex> l(core_->mu);
  // Waits for the passes of the two threads, not for the threads to exit. If Start never took
  // effect there is no first pass to wait for, and it returns at once.
  core_->cv.wait(l, [&] { return core_->in_flight == 0 && (core_->first_done || !core_->started); });
}

}  // namespace qb::team
