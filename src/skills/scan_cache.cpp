/*
 * Carries file texts and directory listings from one scan to the next by replacing whole read-only
 * maps. A Pass takes both current maps when built, looks paths up in them without a lock, and
 * gathers hits and fresh records; Commit builds the next maps from these, so a path neither found
 * nor kept drops out. The cache's mutex guards the map pointers and the byte total, each Pass has
 * a mutex for its own lists, and the counters are atomic. Hits are bare pointers into the old
 * maps, which must therefore stay held until their entries are copied.
 */
#include "skills/scan_cache.h"

#include <time.h>

#include <algorithm>
#include <string_view>

#include "core/bounded_read.h"

namespace qb::skills {

namespace {

// The cast comes before the multiplication, so the product is 64-bit: 2 s and 5 ns give
// 2000000005.
int64_t Nanos(const struct timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

int64_t RealtimeNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Nanos(ts);
}

// Roughly what an entry holds on the heap, for the overall bound.
size_t Footprint(const std::string& path, const CachedRead& r) {
  // The flat 256 gives even an empty file a cost, so the byte bound also limits how many entries
  // there can be.
  size_t n = path.size() + r.content.size() + r.json.size() + r.version.size() + 256;
  for (const auto& [k, v] : r.frontmatter) n += k.size() + v.size() + 96;
  return n;
}

}  // namespace

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

ScanCache::ScanCache(Options opts)
    : opts_(std::move(opts)), map_(std::make_shared<Map>()), dirs_(std::make_shared<DirMap>()) {
  // Settled calls the clock unconditionally, and calling an empty std::function throws.
  if (!opts_.now_ns) opts_.now_ns = RealtimeNow;
}

ScanCache::Stats ScanCache::stats() const {
  // The lock ties the map sizes to their byte total; the counters move on their own and may
  // already include scans that have not committed.
  std::lock_guard l(mu_);
  return {hits_.load(), reads_.load(), map_->size(), bytes_, dir_hits_.load(), dir_lists_.load(), dirs_->size()};
}

// A Pass already running keeps its own snapshots, and its Commit can publish old records again
// after this.
void ScanCache::Clear() {
  Publish(std::make_shared<Map>(), 0);
  PublishDirs(std::make_shared<DirMap>());
}

std::shared_ptr<const ScanCache::Map> ScanCache::Snapshot() const {
  std::lock_guard l(mu_);
  return map_;
}

std::shared_ptr<const ScanCache::DirMap> ScanCache::DirSnapshot() const {
  std::lock_guard l(mu_);
  return dirs_;
}

void ScanCache::PublishDirs(std::shared_ptr<const DirMap> next) {
  std::shared_ptr<const DirMap> old;
  {
    // The old map is moved out and not just overwritten, so that freeing what may be its last
    // reference happens after the lock is released.
    std::lock_guard l(mu_);
    old = std::move(dirs_);
    dirs_ = std::move(next);
  }
}

// Map and total change under one lock, so stats() cannot pair a new map with an old total.
void ScanCache::Publish(std::shared_ptr<const Map> next, size_t bytes) {
  std::shared_ptr<const Map> old;
  {
    std::lock_guard l(mu_);
    old = std::move(map_);
    map_ = std::move(next);
    bytes_ = bytes;
  }
  // `old` is released here, outside the lock.
}

// A time this close to now may be shared by a change still to come, which
// would then leave every field of the identity as it is.
bool ScanCache::Settled(const FileIdentity& id) const {
  // With now at 10 s and a window of 2 s, a time of 7.9 s is settled, while 8 s or one in the
  // future is not. Both times must pass, since a program can set the modification time back.
  const int64_t fresh_from = opts_.now_ns() - opts_.racy_window.count();
  return id.mtime_ns < fresh_from && id.ctime_ns < fresh_from;
}

bool ScanCache::Keepable(const FileKey& key, const CachedRead& data) const {
  if (data.content.size() > kMaxUserFileBytes) return false;
  // For a link, a recent change to either the link or its target is enough to refuse the record.
  return Settled(key.self) && Settled(key.target);
}

ScanCache::Pass::Pass(ScanCache& cache) : cache_(cache), old_(cache.Snapshot()), old_dirs_(cache.DirSnapshot()) {}

// Valid only before Commit, which resets the snapshot.
bool ScanCache::Pass::Empty() const { return old_->empty(); }

bool ScanCache::Pass::DirsEmpty() const { return old_dirs_->empty(); }

std::shared_ptr<const DirListing> ScanCache::Pass::FindDir(const std::string& path, const FileIdentity& id) {
  Local local;
  auto hit = FindDir(path, id, local);
  Merge(local);
  return hit;
}

std::shared_ptr<const DirListing> ScanCache::Pass::FindDir(const std::string& path, const FileIdentity& id,
                                                           Local& local) {
  auto it = old_dirs_->find(path);
  if (it == old_dirs_->end() || !(it->second.id == id)) return nullptr;
  // The address stays good because the map is never changed and `old_dirs_` holds it.
  local.dir_hits.push_back(&*it);
  return it->second.listing;
}

void ScanCache::Pass::Merge(Local& local) {
  if (local.hits.empty() && local.dir_hits.empty()) return;
  cache_.hits_.fetch_add(local.hits.size(), std::memory_order_relaxed);
  cache_.dir_hits_.fetch_add(local.dir_hits.size(), std::memory_order_relaxed);
  {
    std::lock_guard l(mu_);
    // The first thread to merge hands over its vector whole, with nothing copied under the lock.
    if (hits_.empty()) hits_.swap(local.hits);
    else hits_.insert(hits_.end(), local.hits.begin(), local.hits.end());
    if (dir_hits_.empty()) dir_hits_.swap(local.dir_hits);
    else dir_hits_.insert(dir_hits_.end(), local.dir_hits.begin(), local.dir_hits.end());
  }
  // Needed after the insert branch, where the hits are still present and a second Merge would
  // count them again.
  local.hits.clear();
  local.dir_hits.clear();
}

void ScanCache::Pass::KeepDir(const std::string& path, const FileIdentity& id,
                              std::shared_ptr<const DirListing> listing) {
  // Counted before the checks, so listings that are refused still show in the statistics.
  cache_.dir_lists_.fetch_add(1, std::memory_order_relaxed);
  if (!listing || !cache_.Settled(id)) return;
  std::lock_guard l(mu_);
  dir_kept_.emplace_back(path, DirEntry{id, std::move(listing)});
}

void ScanCache::Pass::CommitDirs() {
  std::vector<const DirMap::value_type*> hits;
  std::vector<std::pair<std::string, DirEntry>> kept;
  {
    std::lock_guard l(mu_);
    hits.swap(dir_hits_);
    kept.swap(dir_kept_);
  }
  // Hits on one entry share one address, so sorting by pointer brings repeats together for unique.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  // The hits are now distinct entries of the old map, so equal counts mean that each one was
  // found. Without removing repeats, hits A, A, B against a map of A, B, C would also count 3 and
  // keep a stale C.
  if (kept.empty() && hits.size() == old_dirs_->size()) {
    old_dirs_.reset();
    return;
  }
  auto next = std::make_shared<DirMap>();
  next->reserve(hits.size() + kept.size());
  for (const DirMap::value_type* h : hits) next->emplace(h->first, h->second);
  // A directory listed twice in one pass (nested roots) keeps either listing:
  // both were taken with the identity they are stored under.
  for (auto& [path, e] : kept) next->try_emplace(std::move(path), std::move(e));
  old_dirs_.reset();
  cache_.PublishDirs(std::move(next));
}

std::shared_ptr<const CachedRead> ScanCache::Pass::Find(const std::string& path, const FileKey& key) {
  Local local;
  auto hit = Find(path, key, local);
  Merge(local);
  return hit;
}

std::shared_ptr<const CachedRead> ScanCache::Pass::Find(const std::string& path, const FileKey& key, Local& local) {
  auto it = old_->find(path);
  // A changed file is simply a miss; its old entry goes at Commit unless a hit was noted for it.
  if (it == old_->end() || !(it->second.key == key)) return nullptr;
  local.hits.push_back(&*it);
  return it->second.data;
}

void ScanCache::Pass::Keep(const std::string& path, const FileKey& key, std::shared_ptr<const CachedRead> data) {
  cache_.reads_.fetch_add(1, std::memory_order_relaxed);
  if (!data || !cache_.Keepable(key, *data)) return;
  // Computed before `data` is moved into the entry, and outside the lock.
  const size_t bytes = Footprint(path, *data);
  std::lock_guard l(mu_);
  kept_.emplace_back(path, Entry{key, std::move(data), bytes});
}

void ScanCache::Pass::Commit() {
  CommitDirs();
  std::vector<const Map::value_type*> hits;
  std::vector<std::pair<std::string, Entry>> kept;
  {
    std::lock_guard l(mu_);
    hits.swap(hits_);
    kept.swap(kept_);
  }
  // A path walked twice (nested roots) is found twice.
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  // The usual rescan: every kept file found again, nothing new. The snapshot
  // stays as it is.
  if (kept.empty() && hits.size() == old_->size()) {
    // Nothing is published here, so a map that another scan put in place meanwhile stays.
    old_.reset();
    return;
  }
  // Holds views and pointers into `old_` and `kept`, so neither may change or go before the
  // copying below is done.
  std::vector<std::pair<std::string_view, const Entry*>> seen;
  seen.reserve(hits.size() + kept.size());
  for (const Map::value_type* h : hits) seen.emplace_back(h->first, &h->second);
  for (const auto& [path, e] : kept) seen.emplace_back(path, &e);
  // Walk order is not fixed across threads; sorting makes which files fall
  // past the bound the same from one scan to the next.
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto next = std::make_shared<Map>();
  next->reserve(seen.size());
  size_t total = 0;
  for (const auto& [path, e] : seen) {
    // Skips and goes on, so a smaller file later can still fit: with a bound of 100, sizes 60, 50
    // and 30 keep the first and third, 90 in total.
    if (total + e->bytes > cache_.opts_.max_bytes) continue;
    // A path present twice is stored and counted once. Copying an entry shares its text through
    // the pointer.
    if (next->try_emplace(std::string(path), *e).second) total += e->bytes;
  }
  old_.reset();
  cache_.Publish(std::move(next), total);
}

}  // namespace qb::skills
