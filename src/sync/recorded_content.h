// The bytes last recorded for a few large synced files, with the hash they
// were recorded under. A file read again right after (served to the peer
// that asks for the change just announced, checked before a received copy
// replaces it) is compared with them instead of hashed again: equal bytes
// mean the file is as recorded. Bounded in bytes; entries are moved in, and
// the oldest go first.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qb::sync {

class RecordedContent {
 public:
  // Smaller files are hashed again rather than kept: that costs little.
  static constexpr size_t kMinSize = 64 * 1024;

  explicit RecordedContent(size_t budget) : budget_(budget) {}

  // Keeps `bytes` as the path's, recorded under `hash`, in place of what was
  // kept for it; files below kMinSize or above the budget are not kept.
  void Put(const std::string& path, const std::string& hash, std::string bytes);
  // The hash the path's bytes were recorded under, when `bytes` are those.
  std::optional<std::string> HashIfSame(const std::string& path, std::string_view bytes) const;
  // HashIfSame, else the hash of `bytes`.
  std::string Hash(const std::string& path, std::string_view bytes) const;
  // Whether the file at `abs_path` holds the path's kept bytes, read a
  // piece at a time and compared: then its hash and those bytes, and no
  // buffer of the file's size was made.
  struct Known {
    std::string hash;
    std::shared_ptr<const std::string> bytes;
  };
  std::optional<Known> Match(const std::string& path, const std::string& abs_path) const;
  size_t Bytes() const;

 private:
  struct Entry {
    std::string path;
    std::string hash;
    std::shared_ptr<const std::string> bytes;
  };
  const size_t budget_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // newest first
  size_t bytes_ = 0;
};

}  // namespace qb::sync
