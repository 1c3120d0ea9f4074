/*
 * Moves files into the user's trash directory and back, pairing each entry in "files" with a
 * record in "info" that holds its original path and deletion time. The record is created first and
 * claims the name, then the file is moved in under it. Restoring reads the record, puts the file
 * back and only then removes the record, so a failed restore can be tried again.
 */
#include "core/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/hex.h"
#include "core/paths.h"
#include "core/uuid.h"

namespace qb {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '/';
}

// The info file's Path key is a URL path: every byte but the unreserved ones
// and "/" is %-escaped.
std::string EscapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      AppendHex(out, c, /*upper=*/true);
    }
  }
  return out;
}

std::string LocalIso(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// "a.md", then "a.2.md", "a.3.md", ...
std::string Candidate(const std::string& base, int n) {
  // The number goes before the extension, which keeps the file's type recognisable.
  if (n == 1) return base;
  const std::string ext = Ext(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  return stem + "." + std::to_string(n) + ext;
}

// A trash name is joined onto "files" and "info", so a slash, "." or ".." would reach something
// other than an entry in them.
bool ValidName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

std::string TrashDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the base-directory rules and ignored.
  if (xdg && xdg[0] == '/') return Join(xdg, "Trash");
  return Join(HomeDir(), ".local/share/Trash");
}

Result<TrashedFile> MoveToTrash(const std::string& path, const Clock& clock) {
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  auto st = Lstat(*abs);
  if (!st) return Fail(st.error());
  const std::string trash = TrashDir();
  const std::string files = Join(trash, "files"), info = Join(trash, "info");
  if (auto r = MakeDirs(files, 0700); !r) return Fail(r.error());
  if (auto r = MakeDirs(info, 0700); !r) return Fail(r.error());

  // Escaping also turns a newline in the path into %0A, so a file name cannot add lines of its own
  // to the record.
  const std::string text =
      "[Trash Info]\nPath=" + EscapePath(*abs) + "\nDeletionDate=" + LocalIso(clock.NowUnix()) + "\n";
  // The record is written in full under a temporary name in the same directory, where link() can
  // then give it its final name in one step.
  const std::string tmp = Join(info, ".trashinfo.tmp-" + NewUuid().substr(0, 8));
  if (auto r = WriteFileAtomic(tmp, text, 0600); !r) return Fail(r.error());

  const std::string base = Base(*abs);
  for (int n = 1; n < 10000; ++n) {
    const std::string name = Candidate(base, n);
    const std::string info_path = Join(info, name + ".trashinfo");
    const std::string dest = Join(files, name);
    // Looked for before claiming the name, since the rename below would replace a file already
    // there.
    if (Lstat(dest)) continue;  // a stray file without its info file
    // link() fails when the name exists, so of two moves wanting "a.md" one gets it and the other
    // goes on to "a.2.md".
    if (::link(tmp.c_str(), info_path.c_str()) != 0) {
      if (errno == EEXIST) continue;
      const int e = errno;
      ::unlink(tmp.c_str());
      return Fail(SysError("link", info_path, e));
    }
    ::unlink(tmp.c_str());
    // A failure, such as a file on another file system, leaves the original in place; its record
    // is removed so that no entry points at nothing.
    if (::rename(abs->c_str(), dest.c_str()) != 0) {
      const int e = errno;
      ::unlink(info_path.c_str());
      return Fail(SysError("rename", *abs, e));
    }
    SyncDir(files);
    SyncDir(info);
    return TrashedFile{name, *abs};
  }
  ::unlink(tmp.c_str());
  // Reached when all 9999 candidate names are taken.
  return Fail(SysError("link", Join(info, base + ".trashinfo"), EEXIST));
}

Result<std::string> RestoreFromTrash(const std::string& trash_name) {
  if (!ValidName(trash_name)) return Fail("invalid trash name: " + trash_name);
  const std::string trash = TrashDir();
  const std::string info_path = Join(trash, "info", trash_name + ".trashinfo");
  const std::string kept = Join(trash, "files", trash_name);
  auto text = ReadFile(info_path);
  if (!text) return Fail(text.error());
  std::string original;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + pos, end - pos);
    // The other lines are skipped, and a later Path line would override an earlier one. A last
    // line without a newline is read too.
    if (HasPrefix(line, "Path=")) original = PercentDecode(line.substr(5));
    pos = end + 1;
  }
  // An absolute path is required, as a relative one would depend on the current directory.
  if (original.empty() || original[0] != '/') return Fail("no original path in " + info_path);
  // Both ends are checked before MakeDirs, so a restore refused here creates no directories.
  if (auto k = Lstat(kept); !k) return Fail(k.error());
  if (Lstat(original)) return Fail("file already exists: " + original);
  if (auto r = MakeDirs(Dir(original), 0755); !r) return Fail(r.error());
  // link+unlink instead of rename: rename would replace a file created at the
  // original path in the meantime; link refuses.
  if (::link(kept.c_str(), original.c_str()) == 0) {
    ::unlink(kept.c_str());
  } else if (errno == EEXIST) {
    return Fail("file already exists: " + original);
  } else if (::rename(kept.c_str(), original.c_str()) != 0) {
    // Directories and file systems without hard links.
    return Fail(SysError("rename", kept, errno));
  }
  ::unlink(info_path.c_str());
  SyncDir(Dir(original));
  return original;
}

}  // namespace qb
