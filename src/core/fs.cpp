/*
 * Wraps POSIX file calls so that each failure carries the operation, the path and the system's
 * reason. Both readers share ReadAll, and descriptors are closed on each path out. WriteFileAtomic
 * depends on its order of steps: write, set mode, sync, close, rename, sync the directory.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/fd_io.h"
#include "core/paths.h"
#include "core/unique_fd.h"
#include "core/uuid.h"

namespace qb {

std::string SysError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  // Lowers the first letter unless a second capital follows, which suggests an acronym: "No such
  // file" becomes "no such file".
  if (!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0])) &&
      !(msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[1]))))
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += msg;
  return s;
}

namespace {

Result<std::string> ReadAll(const UniqueFd& fd, const std::string& path) {
  std::string out;
  struct stat st;
  size_t hint = 0;
  // The size is only a hint. Files that report 0, as many under /proc do, are still read to their
  // end.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
  if (auto r = ReadToEnd(fd.get(), out, path, hint); !r) return Fail(r.error());
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  return ReadAll(fd, path);
}

Result<std::string> ReadFileAt(int dirfd, const char* name, const std::string& path_for_errors) {
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(SysError("open", path_for_errors, errno));
  return ReadAll(fd, path_for_errors);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Fail(SysError("open", path, errno));
  auto st = WriteAll(fd.get(), data, path);
  // A close error counts only if the write succeeded, so the first failure is the one reported.
  if (fd.Close() != 0 && st) return Fail(SysError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = Dir(path);
  // In the same directory, because rename cannot cross file systems.
  std::string tmp = dir + "/." + Base(path) + ".tmp-" + NewUuid().substr(0, 8);
  // O_EXCL makes a name already taken an error, so another writer's temp file is not overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  auto st = WriteAll(fd, data, tmp);
  // open() applies the umask: 0666 under umask 022 would give 0644. fchmod sets the exact mode.
  if (st && ::fchmod(fd, mode) != 0) st = Fail(SysError("chmod", tmp, errno));
  // Must come before the rename, or a crash could leave the final name on incomplete data.
  if (st && ::fsync(fd) != 0) st = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(SysError("rename", path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  SyncDir(dir);
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail("mkdir : no such file or directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = Dir(path);
  // Creates missing parents first; the recursion ends at "/", "." or a path that is its own
  // parent.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  // Another process may create the directory after the stat above, so EEXIST is no failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return st;
}

}  // namespace qb
