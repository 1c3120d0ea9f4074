/*
 * Renames only onto a free name and returns 0 or an errno value. After a successful rename the
 * directories involved are synced; a failed sync is ignored, since the rename has already taken
 * place.
 */
#include "core/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "core/paths.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace qb {

namespace {

void SyncDirOf(const std::string& path) {
  UniqueFd fd(::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

int Renamed(const std::string& from, const std::string& to) {
  SyncDirOf(to);
  if (Dir(from) != Dir(to)) SyncDirOf(from);
  return 0;
}

}  // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Renamed(from, to);
  // These two codes can mean that the kernel or file system lacks the flag; other errors are
  // final.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? Renamed(from, to) : errno;
}

std::string RenameError(const std::string& from, const std::string& to, int err) {
  return SysError("rename", from + " " + to, err);
}

}  // namespace qb
