/*
 * Holds a short list of large byte strings under a mutex and answers whether given bytes, or a
 * file on disk, equal those kept for a path. Put is what changes the list; lookups leave the order
 * alone, so eviction follows the last Put of a path, not its last use. A lookup copies the
 * shared_ptr out under the lock and compares after releasing it, so an entry evicted meanwhile
 * stays alive until the comparison ends.
 */
#include "sync/recorded_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/unique_fd.h"

#include "sync/state.h"

namespace qb::sync {

void RecordedContent::Put(const std::string& path, const std::string& hash, std::string bytes) {
  const size_t size = bytes.size();
  // Null means the new bytes are not kept, but the code below still runs so that the path's
  // outdated entry goes.
  auto kept = size >= kMinSize && size <= budget_ ? std::make_shared<const std::string>(std::move(bytes)) : nullptr;
  // The old entries are freed after the lock is released.
  std::list<Entry> gone;
  std::lock_guard g(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path != path) continue;
    bytes_ -= it->bytes->size();
    // Each Put removes the path's entry before adding one, so there is at most one to find.
    gone.splice(gone.end(), entries_, it);
    break;
  }
  if (!kept) return;
  // This ends because size is at most budget_: with a budget of 200 KB and 150 KB held, adding 100
  // KB drops entries from the back until 100 KB or less remain.
  while (!entries_.empty() && bytes_ + size > budget_) {
    bytes_ -= entries_.back().bytes->size();
    gone.splice(gone.end(), entries_, std::prev(entries_.end()));
  }
  entries_.push_front(Entry{path, hash, std::move(kept)});
  bytes_ += size;
}

std::optional<std::string> RecordedContent::HashIfSame(const std::string& path, std::string_view bytes) const {
  if (bytes.size() < kMinSize) return std::nullopt;
  std::shared_ptr<const std::string> kept;
  std::string hash;
  {
    std::lock_guard g(mu_);
    for (const Entry& e : entries_) {
      if (e.path != path) continue;
      kept = e.bytes;
      hash = e.hash;
      break;
    }
  }
  // Compared outside the lock: the entry's bytes never change.
  if (!kept || kept->size() != bytes.size() || std::memcmp(kept->data(), bytes.data(), bytes.size()) != 0)
    return std::nullopt;
  return hash;
}

std::string RecordedContent::Hash(const std::string& path, std::string_view bytes) const {
  if (auto h = HashIfSame(path, bytes)) return std::move(*h);
  return HashBytes(bytes);
}

std::optional<RecordedContent::Known> RecordedContent::Match(const std::string& path,
                                                            const std::string& abs_path) const {
  Known k;
  {
    std::lock_guard g(mu_);
    for (const Entry& e : entries_) {
      if (e.path != path) continue;
      k = Known{e.hash, e.bytes};
      break;
    }
  }
  if (!k.bytes) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which S_ISREG then rejects.
  UniqueFd fd(::open(abs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != k.bytes->size())
    return std::nullopt;
  // One byte more than the kept bytes is asked for at the end: a file that
  // grew since the stat shows.
  std::array<char, 64 * 1024> buf;
  const std::string& want = *k.bytes;
  for (size_t at = 0;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return at == want.size() ? std::optional<Known>(std::move(k)) : std::nullopt;
    const auto got = static_cast<size_t>(n);
    // at never passes want.size(), so the subtraction cannot wrap; once everything has matched it
    // gives 0 and one further byte fails.
    if (got > want.size() - at || std::memcmp(buf.data(), want.data() + at, got) != 0) return std::nullopt;
    at += got;
  }
}

size_t RecordedContent::Bytes() const {
  std::lock_guard g(mu_);
  return bytes_;
}

}  // namespace qb::sync
