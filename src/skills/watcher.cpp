/*
 * Reports changes in chosen directories through a callback run on one background thread. Add
 * records each kernel watch in dirs_, or parks an absent directory in pending_ while a parent is
 * watched; Loop reads events, finds their directory by watch descriptor and retries the parked
 * ones when a directory is made. mu_ guards these tables but is released before the callback,
 * which may therefore call Add or Stop itself. Stop wakes the thread through an eventfd, and the
 * descriptors are closed only when no thread is left to join.
 */
#include "skills/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/unique_fd.h"

namespace qb::skills {

namespace {

constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                                IN_DELETE | IN_DELETE_SELF;

std::string ErrText(int err) {
  std::string msg = std::strerror(err);
  if (msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !std::isupper(static_cast<unsigned char>(msg[1])))
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace

// The two halves of a rename carry different names: the old path reports "RENAME", the new one
// "CREATE". IN_CLOSE_WRITE yields nothing here; Loop appends its text itself.
std::string WatchOpText(uint32_t mask) {
  std::string op;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!op.empty()) op += '|';
    op += name;
  };
  add(mask & (IN_CREATE | IN_MOVED_TO), "CREATE");
  add(mask & (IN_DELETE | IN_DELETE_SELF), "REMOVE");
  add(mask & IN_MODIFY, "WRITE");
  add(mask & (IN_MOVE_SELF | IN_MOVED_FROM), "RENAME");
  add(mask & IN_ATTRIB, "CHMOD");
  return op;
}

Result<std::unique_ptr<Watcher>> NewWatcher(WatchCallback callback, WatchOptions options) {
  UniqueFd ifd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!ifd) return Fail("inotify_init1: " + ErrText(errno));
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return Fail("eventfd: " + ErrText(errno));
  return std::unique_ptr<Watcher>(new Watcher(ifd.release(), efd, std::move(callback), options));
}

Watcher::Watcher(int inotify_fd, int wake_fd, WatchCallback callback, WatchOptions options)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)), options_(options) {}

// Parents waited on get this same mask on purpose: inotify_add_watch replaces the mask of a
// directory already watched, so a narrower one would silence a directory the caller added.
uint32_t Watcher::Mask() const { return kWatchMask | (options_.close_write ? IN_CLOSE_WRITE : 0); }

Watcher::~Watcher() {
  Stop();
  // Still joinable only when Stop came from the callback: wait for the thread
  // to leave it, unless this destructor itself runs inside the callback.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  CloseFds();
}

void Watcher::CloseFds() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Resetting to -1 lets Stop and the destructor both call this without closing a number the
  // process has since reused.
  inotify_fd_ = wake_fd_ = -1;
}

Status Watcher::Add(const std::string& path) {
  std::lock_guard g(mu_);
  if (stopped_ || inotify_fd_ < 0) return Fail("watch " + path + ": watcher closed");
  int err = 0;
  if (AttachLocked(path, &err)) return {};
  // Only ENOENT counts as waiting and still returns success; other errors reach the caller and
  // leave nothing parked.
  if (err != ENOENT) return Fail("watch " + path + ": " + ErrText(err));
  if (std::find(pending_.begin(), pending_.end(), path) == pending_.end()) pending_.push_back(path);
  return {};
}

bool Watcher::AttachLocked(const std::string& path, int* err) {
  // With only /a present, adding /a/b/c fails on the path and on /a/b, then watches /a with below
  // = /a/b. If /a/b has appeared by the access check, another round starts from the full path. The
  // limit stops a tree that keeps changing from holding mu_ forever.
  for (int round = 0; round < 64; ++round) {
    int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), Mask());
    if (wd >= 0) {
      // inotify returns the same descriptor for a directory already watched, so this overwrite
      // turns a mere parent into a wanted directory.
      dirs_[wd] = Dir{path, true};
      return true;
    }
    *err = errno;
    if (*err != ENOENT) return false;
    // Wait on the nearest existing parent. The next directory on the way may
    // have been made between the two calls, before any event could tell:
    // then go round again.
    std::string parent = path;
    std::string below;
    for (;;) {
      const size_t slash = parent.find_last_of('/');
      if (slash == std::string::npos) return false;
      below = parent;
      parent = slash == 0 ? "/" : parent.substr(0, slash);
      int pwd = ::inotify_add_watch(inotify_fd_, parent.c_str(), Mask());
      if (pwd >= 0) {
        // try_emplace leaves an existing entry alone, so a wanted directory stays wanted when it
        // also serves as a parent.
        dirs_.try_emplace(pwd, Dir{parent, false});
        break;
      }
      if (errno != ENOENT || parent == "/") return false;
    }
    if (::access(below.c_str(), F_OK) != 0) return false;  // its making will be reported
  }
  return false;
}

std::vector<std::string> Watcher::RetryPendingLocked() {
  std::vector<std::string> appeared;
  std::vector<std::string> waiting;
  // Emptying pending_ first lets the loop refill it without duplicates. A failed retry is still
  // useful: it moves the watch to the nearest parent that exists now.
  waiting.swap(pending_);
  for (const std::string& p : waiting) {
    int err = 0;
    if (AttachLocked(p, &err)) appeared.push_back(p);
    else pending_.push_back(p);
  }
  return appeared;
}

void Watcher::Start() {
  std::lock_guard g(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void Watcher::Stop() {
  std::thread t;
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    // The handle is taken under the lock but joined after it, because Loop needs mu_ to finish its
    // event and would deadlock. On the callback's own thread it stays in thread_, since a thread
    // cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::lock_guard g(mu_);
  // Called from the callback: the thread still reads the descriptors; the
  // destructor closes them.
  if (!thread_.joinable()) CloseFds();
}

void Watcher::Loop() {
  alignas(struct inotify_event) char buf[65536];
  while (!stopping_) {
    struct pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Logf("watcher error: {}", ErrText(errno));
      return;
    }
    // The eventfd is never read, so once Stop has written to it every later poll returns at once.
    if (stopping_ || fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Logf("watcher error: {}", ErrText(errno));
      if (errno == EBADF) return;
      continue;
    }
    for (ssize_t off = 0; off < n && !stopping_;) {
      auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Advancing before any continue keeps skipped events from being read again. Events vary in
      // size: a 16-byte header with a padded name of len 16 takes 32 bytes.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        Logf("watcher error: event queue overflow");
        continue;
      }
      std::string path;
      std::vector<std::string> appeared;
      bool wanted = false;
      {
        std::lock_guard g(mu_);
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end()) continue;
        // Copies, because the entry may be erased below or changed by another thread once the lock
        // is gone.
        path = it->second.path;
        wanted = it->second.wanted;
        // The kernel has already dropped this watch, so the entry goes first; attaching again may
        // bring a new descriptor.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(it);
          // A watched directory that went away is watched again when it returns.
          if (wanted && !stopping_) {
            int err = 0;
            if (!AttachLocked(path, &err) && std::find(pending_.begin(), pending_.end(), path) == pending_.end())
              pending_.push_back(path);
          }
          continue;
        }
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && (ev->mask & IN_ISDIR) && !pending_.empty())
          appeared = RetryPendingLocked();
      }
      std::string op = WatchOpText(ev->mask);
      if (options_.close_write && (ev->mask & IN_CLOSE_WRITE)) op += op.empty() ? "CLOSE_WRITE" : "|CLOSE_WRITE";
      // Events of a directory that is only a waited-on parent stop here, after serving to trigger
      // the retry above.
      if (wanted && !op.empty()) {
        // A len of zero means the event concerns the watched directory itself, so its path is
        // passed unchanged.
        if (ev->len > 0) {
          path += '/';
          path += ev->name;  // NUL-padded
        }
        if (callback_) callback_(path, op);
      }
      for (const std::string& dir : appeared)
        if (callback_ && !stopping_) callback_(dir, "CREATE");
    }
  }
}

}  // namespace qb::skills
