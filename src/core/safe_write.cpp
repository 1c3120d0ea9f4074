#include "core/safe_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "core/fd_io.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace qb {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempHex = 8;

// The directory part of `path` as the kernel sees it: no lexical cleaning,
// since ".." after a linked directory means its real parent.
std::string RawDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string TempPathFor(const std::string& target) {
  std::string base = target.substr(target.rfind('/') + 1);
  // Room for the dot and the suffix within a 255-byte name.
  if (base.size() > 240) base.resize(240);
  return RawDir(target) + "/." + base + std::string(kTempMark) + NewUuid().substr(0, kTempHex);
}

// A directory written into for the first time in this run loses what killed
// writes left in it.
void SweepOnce(const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard g(mu);
    if (!swept.insert(dir).second) return;
  }
  RemoveStaleTempFiles(dir);
}

// Writes `data` to a new temporary file beside `target`, synced, with `mode`
// (and `uid`/`gid` when given). Returns its path.
Result<std::string> WriteTemp(const std::string& target, std::string_view data, mode_t mode, const struct stat* owner,
                              struct stat* written = nullptr, bool sync = true) {
  std::string tmp = TempPathFor(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("open", target, errno));
  auto st = WriteAll(fd, data, target);
  if (st && owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
    (void)!::fchown(fd, owner->st_uid, owner->st_gid);  // allowed for root or our own groups only
  if (st && ::fchmod(fd, mode) != 0) st = Fail(SysError("chmod", target, errno));
  if (st && sync && ::fsync(fd) != 0) st = Fail(SysError("sync", target, errno));
  if (st && written && ::fstat(fd, written) != 0) st = Fail(SysError("stat", target, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", target, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return Fail(st.error());
  }
  return tmp;
}

}  // namespace

Result<std::string> ResolveWriteTarget(const std::string& path) {
  std::string cur = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(SysError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    char buf[4096];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(SysError("readlink", cur, errno));
    if (static_cast<size_t>(n) >= sizeof buf) return Fail(SysError("readlink", cur, ENAMETOOLONG));
    std::string link(buf, static_cast<size_t>(n));
    cur = link.starts_with('/') ? link : RawDir(cur) + "/" + link;
  }
  return Fail(SysError("open", path, ELOOP));
}

Status WriteUserFile(const std::string& path, std::string_view data, mode_t mode, ModeRule rule,
                     struct stat* written) {
  auto target = ResolveWriteTarget(path);
  if (!target) return Fail(target.error());
  struct stat st;
  bool exists = ::lstat(target->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail(SysError("open", path, EISDIR));
    return Fail("not a regular file: " + path);
  }
  mode_t final_mode = (exists && rule == ModeRule::kKeep) ? (st.st_mode & 07777) : mode;
  std::string dir = RawDir(*target);
  SweepOnce(dir);
  auto tmp = WriteTemp(*target, data, final_mode, exists && rule == ModeRule::kKeep ? &st : nullptr, written);
  if (!tmp) return Fail(tmp.error());
  if (::rename(tmp->c_str(), target->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Fail(SysError("rename", path, e));
  }
  SyncDir(dir);
  return {};
}

namespace {

// A link on the way may lead the write elsewhere, but not out of `root`.
Status LinkStaysWithin(const std::string& root, const std::string& path, const std::string& target) {
  if (target == path) return {};
  std::string real_root = RealPathOr(root);
  std::string real_dir = RealPathOr(RawDir(target));
  if (real_dir != real_root && !HasPrefix(real_dir, real_root == "/" ? "/" : real_root + "/"))
    return Fail("link leads outside " + root + ": " + path);
  return {};
}

}  // namespace

Status WriteUserFileWithin(const std::string& root, const std::string& path, std::string_view data, mode_t mode) {
  auto target = ResolveWriteTarget(path);
  if (!target) return Fail(target.error());
  if (auto inside = LinkStaysWithin(root, path, *target); !inside) return Fail(inside.error());
  return WriteUserFile(*target, data, mode);
}

Result<StagedWrite> StageUserFileWithin(const std::string& root, const std::string& path, std::string_view data,
                                        mode_t mode) {
  auto target = ResolveWriteTarget(path);
  if (!target) return Fail(target.error());
  if (auto inside = LinkStaysWithin(root, path, *target); !inside) return Fail(inside.error());
  struct stat st;
  bool exists = ::lstat(target->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return Fail(SysError("open", path, EISDIR));
    return Fail("not a regular file: " + path);
  }
  SweepOnce(RawDir(*target));
  auto tmp = WriteTemp(*target, data, exists ? (st.st_mode & 07777) : mode, exists ? &st : nullptr, nullptr,
                       /*sync=*/false);
  if (!tmp) return Fail(tmp.error());
  return StagedWrite{path, *target, *tmp};
}

std::vector<Status> CommitStagedWrites(const std::vector<StagedWrite>& writes,
                                       const std::function<bool(CommitStep, size_t)>& fail_at) {
  const size_t n = writes.size();
  std::vector<Status> result(n);
  auto injected = [&](CommitStep step, size_t i) { return fail_at && fail_at(step, i); };
  auto fail = [&](size_t i, std::string error) {
    ::unlink(writes[i].temp.c_str());
    result[i] = Fail(std::move(error));
  };
  // Each directory written into, opened once: its file system is synced
  // once for the whole batch, and the directory once after the renames.
  struct Dir {
    UniqueFd fd;
    bool renamed_into = false;
  };
  std::map<std::string, Dir> dirs;
  for (const auto& w : writes) {
    auto [it, added] = dirs.try_emplace(RawDir(w.target));
    if (added) it->second.fd = UniqueFd(::open(it->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // One syncfs() per file system costs one journal commit for the batch,
  // where a sync per file costs one each. A lone file is synced by itself:
  // syncfs would also wait for everything else written to the file system.
  std::set<dev_t> synced_devs;
  if (n > 1 && !injected(CommitStep::kSync, n)) {
    std::set<dev_t> failed_devs;
    for (auto& [path, d] : dirs) {
      struct stat st;
      if (!d.fd || ::fstat(d.fd.get(), &st) != 0) continue;
      if (synced_devs.contains(st.st_dev) || failed_devs.contains(st.st_dev)) continue;
      if (::syncfs(d.fd.get()) == 0) synced_devs.insert(st.st_dev);
      else failed_devs.insert(st.st_dev);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& w = writes[i];
    if (!synced_devs.empty()) {
      const Dir& d = dirs.at(RawDir(w.target));
      struct stat st;
      if (d.fd && ::fstat(d.fd.get(), &st) == 0 && synced_devs.contains(st.st_dev)) continue;
    }
    if (injected(CommitStep::kSync, i)) {
      fail(i, SysError("sync", w.path, EIO) + " (injected)");
      continue;
    }
    UniqueFd fd(::open(w.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail(i, SysError("sync", w.path, errno));
  }
  for (size_t i = 0; i < n; ++i) {
    if (!result[i]) continue;
    const auto& w = writes[i];
    if (injected(CommitStep::kRename, i)) {
      fail(i, SysError("rename", w.path, EIO) + " (injected)");
      continue;
    }
    if (::rename(w.temp.c_str(), w.target.c_str()) != 0) {
      fail(i, SysError("rename", w.path, errno));
      continue;
    }
    dirs.at(RawDir(w.target)).renamed_into = true;
  }
  // The renames are made durable the same way: one syncfs() for the
  // directories of a file system synced above (one journal commit), where a
  // sync per directory would cost one commit each.
  std::map<dev_t, std::vector<Dir*>> by_dev;
  for (auto& [path, d] : dirs) {
    if (!d.renamed_into) continue;
    struct stat st;
    if (d.fd && ::fstat(d.fd.get(), &st) == 0 && synced_devs.contains(st.st_dev)) by_dev[st.st_dev].push_back(&d);
  }
  for (auto& [dev, list] : by_dev) {
    if (list.size() < 2 || ::syncfs(list.front()->fd.get()) != 0) continue;
    for (Dir* d : list) d->renamed_into = false;  // done
  }
  for (auto& [path, d] : dirs) {
    if (!d.renamed_into) continue;
    if (d.fd) ::fsync(d.fd.get());
    else SyncDir(path);
  }
  return result;
}

void DiscardStagedWrite(const StagedWrite& w) { ::unlink(w.temp.c_str()); }

Status CreateUserFile(const std::string& path, std::string_view data, mode_t mode, bool* existed) {
  if (existed) *existed = false;
  auto taken = [&] {
    if (existed) *existed = true;
    return Fail("file already exists: " + path);
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return taken();
  std::string dir = RawDir(path);
  SweepOnce(dir);
  auto tmp = WriteTemp(path, data, mode, nullptr);
  if (!tmp) return Fail(tmp.error());
  // link() never follows or replaces what is at the new name, a dangling
  // link included, and the name appears with its whole content.
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    if (e == EEXIST) return taken();
    if (e != EPERM && e != EOPNOTSUPP) return Fail(SysError("open", path, e));
    // File systems without hard links: an exclusive create that does not
    // follow a link, written in place.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) return taken();
      return Fail(SysError("open", path, errno));
    }
    auto w = WriteAll(fd.get(), data, path);
    if (w && ::fsync(fd.get()) != 0) w = Fail(SysError("sync", path, errno));
    if (fd.Close() != 0 && w) w = Fail(SysError("close", path, errno));
    if (!w) {
      ::unlink(path.c_str());
      return w;
    }
  } else {
    ::unlink(tmp->c_str());
  }
  SyncDir(dir);
  return {};
}

std::mutex& UserFileLock(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  auto target = ResolveWriteTarget(path);
  std::string key = target ? *target : path;
  if (auto a = Abs(key)) key = *a;
  std::lock_guard g(registry_mu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

bool IsTempFileName(std::string_view name) {
  const size_t suffix = kTempMark.size() + kTempHex;
  if (name.size() < 2 + suffix || name[0] != '.') return false;
  const size_t at = name.size() - suffix;
  if (name.substr(at, kTempMark.size()) != kTempMark) return false;
  for (size_t i = at + kTempMark.size(); i < name.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

int RemoveStaleTempFiles(const std::string& dir, std::chrono::seconds max_age) {
  UniqueFd owned(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owned) return 0;
  DIR* d = ::fdopendir(owned.get());
  if (!d) return 0;
  const int dfd = owned.release();  // the stream owns it now
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(max_age.count());
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!IsTempFileName(e->d_name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > cutoff) continue;  // perhaps a write still running
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace qb
