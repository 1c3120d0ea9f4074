// What earlier scans read, kept so that a rescan of an unchanged tree reads
// no file again. A record is reused only while the file is provably the
// same: its device, inode, size and modification and change times in
// nanoseconds all still match (and, for a symbolic link, those of the link
// itself as well as of its target). A write always moves the change time, so
// the one blind spot is a second write within the file system's timestamp
// granularity of the first; files whose times lie within `racy_window` of
// the moment they were read are therefore never kept, and are read again by
// the next scan.
//
// Directory listings are kept the same way, keyed by the directory's own
// identity: creating, removing or renaming an entry moves the directory's
// modification and change times, so an unchanged directory need not be
// listed again. A change to a file inside it (or inside a sub-directory)
// does not move them, but that file's own key catches it, and each
// sub-directory's listing is checked on its own.
//
// Memory is bounded: a file larger than the bounded-read limit
// (kMaxUserFileBytes, 32 MiB) is never kept, the kept contents together stay
// under `max_bytes` (256 MiB by default; files past it are read each time),
// and each scan keeps only the paths it saw, so entries of deleted files and
// removed directories go with the next scan.
//
// Thread-safe: any number of scans may run at once. Each works against the
// snapshot current at its start and publishes what it saw when it ends; the
// last to end wins, and every snapshot is correct on its own because each
// record is checked against the file before use.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "skills/skill.h"

namespace qb::skills {

// The facts of a file that any change to it moves.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

// A scanned path's identity: the file itself, or a link and what it points to.
struct FileKey {
  FileIdentity self;    // lstat of the path
  FileIdentity target;  // stat through a link; equal to `self` for a plain file
  bool operator==(const FileKey&) const = default;
};

// What reading a file gave, apart from where it was found: its text, what
// follows from it, and that part of the record's JSON already written.
using CachedRead = FileText;

// The entries of a directory that a scan looks at, in name order.
struct DirListing {
  struct Entry {
    std::string name;
    bool is_dir = false;
  };
  std::vector<Entry> entries;
};

struct ScanCacheOptions {
  size_t max_bytes = size_t{256} << 20;
  // Wall-clock time in nanoseconds since the epoch; tests move it.
  std::function<int64_t()> now_ns;
  std::chrono::nanoseconds racy_window = std::chrono::seconds(2);
};

class ScanCache {
 public:
  using Options = ScanCacheOptions;

  explicit ScanCache(Options opts = {});
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;

  struct Stats {
    uint64_t hits = 0;   // records reused
    uint64_t reads = 0;  // files read (and offered to the cache)
    size_t entries = 0;  // kept now
    size_t bytes = 0;    // kept now, approximately
    uint64_t dir_hits = 0;   // directory listings reused
    uint64_t dir_lists = 0;  // directories listed (and offered to the cache)
    size_t dirs = 0;         // listings kept now
  };
  Stats stats() const;
  // Drops every record: the next scan reads every file.
  void Clear();

  class Pass;

 private:
  struct Entry {
    FileKey key;
    std::shared_ptr<const CachedRead> data;
    size_t bytes = 0;
  };
  using Map = std::unordered_map<std::string, Entry>;
  struct DirEntry {
    FileIdentity id;
    std::shared_ptr<const DirListing> listing;
  };
  using DirMap = std::unordered_map<std::string, DirEntry>;

  std::shared_ptr<const Map> Snapshot() const;
  std::shared_ptr<const DirMap> DirSnapshot() const;
  void Publish(std::shared_ptr<const Map> next, size_t bytes);
  void PublishDirs(std::shared_ptr<const DirMap> next);
  bool Settled(const FileIdentity& id) const;
  bool Keepable(const FileKey& key, const CachedRead& data) const;

  Options opts_;
  mutable std::mutex mu_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<const DirMap> dirs_;
  size_t bytes_ = 0;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> dir_hits_{0};
  std::atomic<uint64_t> dir_lists_{0};
};

// One scan's use of the cache. Find and Keep may be called from several
// threads at once; Commit, once, when the scan is done.
class ScanCache::Pass {
 public:
  // One thread's hits, gathered without locking and handed to the pass
  // once by Merge: a warm scan hits on every file, and two threads taking
  // the pass's lock and counters for each would mostly wait on each other.
  class Local {
   public:
    Local() = default;
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

   private:
    friend class Pass;
    std::vector<const Map::value_type*> hits;
    std::vector<const DirMap::value_type*> dir_hits;
  };

  explicit Pass(ScanCache& cache);
  ~Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Whether the snapshot holds nothing (a first scan: no lookups needed).
  bool Empty() const;
  // The kept read of `path` if its key still matches, else null. A hit is
  // carried over to the next snapshot.
  std::shared_ptr<const CachedRead> Find(const std::string& path, const FileKey& key);
  // The same, the hit noted in `local` until Merge.
  std::shared_ptr<const CachedRead> Find(const std::string& path, const FileKey& key, Local& local);
  // Offers what a read of `path` gave, with the key taken before reading.
  void Keep(const std::string& path, const FileKey& key, std::shared_ptr<const CachedRead> data);
  // The kept listing of the directory at `path` if `id` (its lstat) still
  // matches, else null. A hit is carried over to the next snapshot.
  std::shared_ptr<const DirListing> FindDir(const std::string& path, const FileIdentity& id);
  std::shared_ptr<const DirListing> FindDir(const std::string& path, const FileIdentity& id, Local& local);
  // Hands over the hits noted in `local` (which is left empty); before Commit.
  void Merge(Local& local);
  // Offers a listing of `path`, with the identity taken before listing.
  void KeepDir(const std::string& path, const FileIdentity& id, std::shared_ptr<const DirListing> listing);
  // Whether the snapshot holds no listing (no lookups needed).
  bool DirsEmpty() const;
  // Makes the paths found or kept in this pass the cache's contents.
  void Commit();

 private:
  void CommitDirs();

  ScanCache& cache_;
  std::shared_ptr<const Map> old_;  // keeps the hits' entries alive
  std::shared_ptr<const DirMap> old_dirs_;
  std::mutex mu_;
  std::vector<const Map::value_type*> hits_;     // entries of `old_` found again
  std::vector<std::pair<std::string, Entry>> kept_;  // fresh reads
  std::vector<const DirMap::value_type*> dir_hits_;
  std::vector<std::pair<std::string, DirEntry>> dir_kept_;
};

}  // namespace qb::skills
