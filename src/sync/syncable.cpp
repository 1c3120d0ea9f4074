/*
 * Decides which files under the home directory may be synced, translates between absolute paths
 * and the "~/" form used as sync path, and reads, replaces and trashes those files.
 * ScanSyncableFiles walks the syncable places and builds a map of hashes keyed by sync path. Paths
 * that come from a peer go through ResolvePeerPath, which is stricter than ResolveAbsPath and must
 * be the one used for them. Hidden elements and bookkeeping names are filtered by the same helpers
 * in the scan and in the peer check, so the two agree on what is left out.
 */
#include "sync/syncable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/file_names.h"
#include "core/paths.h"
#include "core/safe_write.h"
#include "core/utf8.h"
#include "core/walk.h"
#include "skills/registry.h"
#include "skills/scanner.h"
#include "skills/text.h"
#include "sync/base64.h"
#include "sync/state.h"

namespace qb::sync {

namespace {

// A hidden element below a sync directory (".git", ".env", an editor's swap
// file) is never the tools' own content, unless it is one of their known
// dot-file names.
bool HiddenBelowRoot(std::string_view rel) {
  // rel begins with the slash that follows the root, so the first element is empty and passed
  // over. For "/a/.git/config" the elements are "", "a" and ".git", and the third one returns
  // true.
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view el = rel.substr(start, end - start);
    if (!el.empty() && el[0] == '.' && !skills::IsKnownFileName(skills::LowerText(el))) return true;
    start = end + 1;
  }
  return false;
}
// Compared with the base name alone, so these names are skipped in whatever directory they lie.
constexpr const char* kBookkeeping[] = {"identity.key", "peers.json", "sync-state.json", "sync-manifest.json"};

constexpr size_t kMaxPeerPathLength = 4096;

void ScanOne(const std::string& home, const std::string& path, std::map<std::string, FileInfo>& out) {
  const std::string rel = ToRelPath(home, path);
  // A file that is skipped, or that cannot be read below, is just missing from the map; the caller
  // gets no error for it.
  if (SkipSyncFile(rel)) return;
  auto st = Stat(path);
  if (!st) return;
  auto data = ReadRegularFile(path);  // FIFOs and devices would block or never end
  if (!data) return;
  // The size is that of the bytes hashed, not the one from stat, so hash and size belong together
  // even if the file changed in between.
  out[rel] = FileInfo{HashBytes(*data), st->st_mtim.tv_sec, static_cast<int64_t>(data->size())};
}

}  // namespace

// The scanner's places for the tools are the syncable set: whatever the
// program shows as a tool's file can be kept in sync.
std::vector<std::string> SyncDirs(const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& d : skills::HomeScanRoots()) out.push_back(Join(home, d));
  return out;
}

std::vector<std::string> SyncFiles(const std::string& home) {
  std::vector<std::string> out;
  for (const std::string& f : skills::HomeScanFiles()) out.push_back(Join(home, f));
  return out;
}

std::string DataDir(const std::string& home) { return Join(home, ".quillbay"); }
std::string TrashDir(const std::string& home) { return Join(home, ".quillbay/trash"); }

bool IsSyncable(const std::string& home, const std::string& abs_path) {
  for (const auto& d : SyncDirs(home))
    if (HasPrefix(abs_path, d)) return !HiddenBelowRoot(std::string_view(abs_path).substr(d.size()));
  for (const auto& f : SyncFiles(home))
    if (abs_path == f) return true;
  return false;
}

// A temporary file of WriteFileAtomic (".NAME.tmp-XXXXXXXX") that a crash
// left behind: half a copy of some file, perhaps of a bookkeeping one.
static bool IsAtomicWriteLeftover(const std::string& base) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kSuffix = kMark.size() + 8;
  // The shortest match has 15 characters: the dot, one character of a name, and the 13 of the
  // suffix. In ".a.tmp-0123abcd" at is 2, where the mark begins, and the last 8 are hex digits.
  if (base.size() < 2 + kSuffix || base[0] != '.') return false;
  const size_t at = base.size() - kSuffix;
  if (std::string_view(base).substr(at, kMark.size()) != kMark) return false;
  for (size_t i = at + kMark.size(); i < base.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(base[i]))) return false;
  return true;
}

bool SkipSyncFile(const std::string& path) {
  const std::string base = Base(path);
  for (const char* b : kBookkeeping)
    if (base == b) return true;
  return IsAtomicWriteLeftover(base);
}

std::map<std::string, FileInfo> ScanSyncableFiles(const std::string& home) {
  std::map<std::string, FileInfo> out;
  for (const auto& dir : SyncDirs(home)) {
    auto st = Lstat(dir);
    if (!st) continue;
    Walk(dir, [&](const WalkEntry& e) {
      // The size check lets the root itself through, since nothing follows its path.
      if (e.path.size() > dir.size() && HiddenBelowRoot(std::string_view(e.path).substr(dir.size())))
        return WalkAction::kSkipDir;  // for a file: simply not taken
      if (!e.is_dir) ScanOne(home, e.path, out);
      return WalkAction::kContinue;
    });
  }
  for (const auto& f : SyncFiles(home))
    if (Exists(f)) ScanOne(home, f, out);
  return out;
}

std::string ToRelPath(const std::string& home, const std::string& abs_path) {
  // With home "/home/u", "/home/u/.x/a" becomes "~/.x/a"; a path outside home comes back
  // unchanged.
  if (HasPrefix(abs_path, home)) return "~" + abs_path.substr(home.size());
  return abs_path;
}

std::string ResolveAbsPath(const std::string& home, const std::string& sync_path) {
  if (HasPrefix(sync_path, "~/")) return Join(home, std::string_view(sync_path).substr(2));
  return Join(home, sync_path);
}

std::optional<std::string> ResolvePeerPath(const std::string& home, const std::string& s) {
  // These checks come first because the text is from another device: a NUL would cut the path
  // short in system calls, which would then act on a different name than the one checked.
  if (s.size() > kMaxPeerPathLength || s.find('\0') != std::string::npos || !ValidUtf8(s)) return std::nullopt;
  if (!HasPrefix(s, "~/")) return std::nullopt;
  const std::string a = ResolveAbsPath(home, s);
  // The path must survive the round trip letter for letter. A spelling that the joining changes is
  // refused, so an accepted file has one sync path.
  if (ToRelPath(home, a) != s) return std::nullopt;
  bool inside = false;
  // The added slash keeps out the directory itself and neighbours whose names merely begin with
  // its name.
  for (const auto& d : SyncDirs(home))
    if (HasPrefix(a, d + "/") && !HiddenBelowRoot(std::string_view(a).substr(d.size()))) inside = true;
  for (const auto& f : SyncFiles(home))
    if (a == f) inside = true;
  if (!inside || SkipSyncFile(s)) return std::nullopt;
  // No directory on the way may be a symbolic link: it could lead anywhere.
  for (size_t pos = home.size() + 1; (pos = a.find('/', pos)) != std::string::npos; ++pos) {
    // With home "/home/u" and a = "/home/u/.x/b/f" this looks at "/home/u/.x" and "/home/u/.x/b".
    // Home itself and the last element are not checked, so the file may be a link.
    auto st = Lstat(a.substr(0, pos));
    if (!st) break;  // nothing exists below a missing directory
    if (S_ISLNK(st->st_mode)) return std::nullopt;
  }
  return a;
}

Result<std::string> ReadFileBase64(const std::string& abs_path) {
  auto data = ReadRegularFile(abs_path);
  if (!data) return std::unexpected(data.error());
  return Base64Encode(*data);
}

namespace {
Status CheckReplaceable(const std::string& abs_path) {
  // This has an effect on disk: parent directories are made first and stay even when a later check
  // refuses the write.
  if (auto st = MakeDirs(Dir(abs_path), 0755); !st) return st;
  if (auto c = CheckNewFileName(abs_path); !c) return c;
  if (auto st = Lstat(abs_path); st && S_ISDIR(st->st_mode)) return Fail(SysError("open", abs_path, EISDIR));
  return {};
}
}  // namespace

Status ReplaceFile(const std::string& abs_path, std::string_view data) {
  if (auto st = CheckReplaceable(abs_path); !st) return st;
  // The mode of a file already there is kept; a link is followed only while
  // it stays inside the home directory.
  std::string home = HomeDir();
  // Without a known home directory, the file's own directory becomes the limit for links.
  return WriteUserFileWithin(home.empty() ? Dir(abs_path) : home, abs_path, data, 0644);
}

Result<StagedWrite> StageReplaceFile(const std::string& abs_path, std::string_view data) {
  // The checks, the limit and the mode match those of ReplaceFile; a change to one belongs in
  // both.
  if (auto st = CheckReplaceable(abs_path); !st) return std::unexpected(st.error());
  std::string home = HomeDir();
  return StageUserFileWithin(home.empty() ? Dir(abs_path) : home, abs_path, data, 0644);
}

Status WriteFileBase64(const std::string& abs_path, const std::string& text) {
  // Decoding comes first, so bad text fails before directories are made or the file is touched.
  auto data = Base64Decode(text);
  if (!data) return std::unexpected(data.error());
  return ReplaceFile(abs_path, *data);
}

std::string LocalStamp(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Status TrashFile(const std::string& home, const std::string& abs_path, int64_t now) {
  // Lstat looks at the link and not its target, and the rename below likewise moves the link
  // itself.
  auto st = Lstat(abs_path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return Fail(SysError("rename", abs_path, EISDIR));
  const std::string trash = TrashDir(home);
  if (auto r = MakeDirs(trash, 0755); !r) return r;
  const std::string stamp = LocalStamp(now);
  const std::string base = Base(abs_path);
  // The first try is STAMP-name, then STAMP-2-name and so on up to 9999. The stamp counts whole
  // seconds, so two files of the same name trashed within one second need the number.
  for (int n = 1; n < 10000; ++n) {
    const std::string dest =
        Join(trash, n == 1 ? fmt::format("{}-{}", stamp, base) : fmt::format("{}-{}-{}", stamp, n, base));
    // RENAME_NOREPLACE makes a taken name fail with EEXIST; a plain rename would silently replace
    // the file trashed earlier.
    if (::renameat2(AT_FDCWD, abs_path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) continue;
    // Other errors end the attempt and leave the file in place, among them EXDEV when the trash is
    // on another file system, as nothing is copied here.
    if (errno != EINVAL && errno != ENOSYS) return Fail(SysError("rename", abs_path, errno));
    // File systems without no-replace renames: look first, then rename.
    if (Lstat(dest)) continue;
    if (::rename(abs_path.c_str(), dest.c_str()) == 0) return {};
    return Fail(SysError("rename", abs_path, errno));
  }
  return Fail(SysError("rename", abs_path, EEXIST));
}

}  // namespace qb::sync
