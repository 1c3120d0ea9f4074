/*
 * Walks a directory tree and hands its entries to a visitor. Walk visits the root, opens it and
 * passes the descriptor to WalkDir, which reads and sorts the entries, visits them and enters
 * directories relative to the parent's descriptor. One path string is shared by all levels and
 * edited in place, so what a WalkEntry refers to holds only during its visit.
 */
#include "core/walk.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace qb {

Result<struct stat> WalkEntry::Lstat() const {
  struct stat st;
  // The root has no parent descriptor and goes by path. `name` is a view, so the temporary string
  // supplies the terminating NUL.
  int r = dirfd >= 0 ? ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW)
                     : ::lstat(path.c_str(), &st);
  if (r != 0) return Fail(SysError("lstat", path, errno));
  return st;
}

Result<std::string> WalkEntry::Read() const {
  if (dirfd >= 0) return ReadFileAt(dirfd, std::string(name).c_str(), path);
  return ReadFile(path);
}

namespace {

struct Child {
  std::string name;
  unsigned char type;
};

// One directory's entries, read with getdents64 into a per-thread buffer
// (all entries are read before any child is entered, so one buffer serves
// every level). Returns 0 or the errno of the failed read.
int ReadChildren(int fd, std::vector<Child>& kids) {
  thread_local std::vector<char> buf(64 * 1024);
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      // Records vary in length. The step comes before the `continue` below, which would otherwise
      // meet the same "." forever.
      off += e->d_reclen;
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      kids.push_back({std::string(name), e->d_type});
    }
  }
}

void WalkDir(UniqueFd dir, std::string& path, size_t rel_start, const WalkVisit& visit, const WalkError& on_error) {
  std::vector<Child> kids;
  // After a failed read, the entries gathered before it are still visited.
  if (int err = ReadChildren(dir.get(), kids); err != 0 && on_error) on_error(path, SysError("readdirent", path, err));
  std::sort(kids.begin(), kids.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  const int dfd = dir.get();
  size_t base_len = path.size();
  for (Child& k : kids) {
    path.resize(base_len);
    // A root of "/" already ends in a slash; adding another would give "//etc".
    if (path.back() != '/') path += '/';
    path += k.name;
    bool is_dir = k.type == DT_DIR;
    // Some file systems leave d_type unset, so the entry is looked up without following a link. If
    // that fails too, it counts as no directory.
    if (k.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, k.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    std::string_view rel = std::string_view(path).substr(rel_start);
    WalkEntry entry{path, k.name, rel, is_dir, dfd};
    WalkAction act = visit(entry);
    if (is_dir && act == WalkAction::kContinue) {
      // O_NOFOLLOW makes the open fail if a symbolic link has taken the directory's place since
      // the read; the walk then goes on with the next sibling.
      int cfd = ::openat(dfd, k.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        if (on_error) on_error(path, SysError("open", path, errno));
      } else {
        // Each level keeps its descriptor until its subtree is done, because children are opened
        // relative to it.
        WalkDir(UniqueFd(cfd), path, rel_start, visit, on_error);
      }
    }
  }
  path.resize(base_len);
}

}  // namespace

void Walk(const std::string& root, const WalkVisit& visit, const WalkError& on_error) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (on_error) on_error(root, SysError("lstat", root, errno));
    return;
  }
  std::string path = root;
  bool is_dir = S_ISDIR(st.st_mode);
  size_t k = root.rfind('/');
  std::string_view name = k == std::string::npos ? std::string_view(root) : std::string_view(root).substr(k + 1);
  WalkEntry entry{path, name, ".", is_dir, -1};
  if (visit(entry) != WalkAction::kContinue || !is_dir) return;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (on_error) on_error(root, SysError("open", root, errno));
    return;
  }
  // Children are named from the cleaned root, as a path join would name them.
  path = Clean(root);
  // Offset where relative paths begin: 1 for "/", and 5 for "/a/b", just past the slash WalkDir
  // adds.
  size_t rel_start = path == "/" ? 1 : path.size() + 1;
  WalkDir(UniqueFd(fd), path, rel_start, visit, on_error);
}

}  // namespace qb
