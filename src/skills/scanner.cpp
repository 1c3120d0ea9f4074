#include "skills/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <cerrno>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/bounded_read.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "core/walk.h"
#include "skills/frontmatter.h"
#include "skills/registry.h"
#include "skills/text.h"

namespace qb::skills {

namespace {

constexpr int kMaxDepthSlashes = 8;

bool IsSkippedDirName(std::string_view n) {
  return n == ".git" || n == "node_modules" || n == "vendor" || n == ".next" || n == "dist" || n == "build" ||
         n == "__pycache__" || n == "Library" || n == "Applications" || n == "Pictures" || n == "Music" ||
         n == "Movies" || n == ".Trash" || n == ".quillbay";
}

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t CountSlashes(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

// Reads an opened descriptor whole into `out`, which holds the fstat result
// in `st`. Only regular files are read: a FIFO or device behind a link
// would block or never end. One byte more than fstat's size is asked for,
// straight into the string (no zero fill first): a read that comes back
// short has met the end of the file, so the usual file costs one read
// instead of a second one that returns nothing. A file that grew, or that
// reports no size, is read on to its end.
bool ReadOpened(int fd, std::string& out, struct stat& st) {
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const size_t want = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  int err = 0;
  bool at_end = false;
  out.resize_and_overwrite(want + 1, [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const size_t asked = n - got;
      ssize_t r = ::read(fd, p + got, asked);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      got += static_cast<size_t>(r);
      // Nothing more, or short of what was asked once fstat's size is in.
      if (r == 0 || (static_cast<size_t>(r) < asked && got >= want)) {
        at_end = true;
        break;
      }
    }
    return got;
  });
  if (err == 0 && !at_end) {
    char buf[16384];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (r == 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return err == 0;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct Scanner {
  ScanCache::Pass* cache = nullptr;  // null: read every file
  ScanCache::Pass::Local hits;       // this thread's cache hits, merged at its end
  bool aux = true;                   // list folder skills' other files
  bool share = false;                // records share their text (Skill::text)
  std::vector<Skill> found;
  std::unordered_set<std::string> seen;

  // Acceptance facts of the directory whose files are being looked at; a
  // directory's files come in one run, so one cache entry is enough.
  std::string dir_key;    // the directory path with its trailing "/"
  std::string dir_lower;  // the same, lower-cased
  bool in_claude_skills = false, in_md_dir = false, in_kiro_agents = false, in_cursor_rules = false,
       in_codex_agents = false;

  std::string name_lower;  // scratch
  std::string path_lower;  // scratch

  void SetDir(std::string_view dir) {
    dir_key.assign(dir);
    LowerInto(dir, dir_lower);
    auto has = [&](std::string_view n) { return dir_lower.find(n) != std::string::npos; };
    in_claude_skills = has("/.claude/skills/");
    in_md_dir = has("/.claude/agents/") || has("/.claude/commands/") || has("/.claude/plugins/") ||
                has("/.gemini/agents/") || has("/.kiro/steering/") || has("/.github/agents/") ||
                has("/.amp/skills/");
    in_kiro_agents = has("/.kiro/agents/");
    in_cursor_rules = has("/.cursor/rules/");
    in_codex_agents = has("/.codex/agents/");
  }

  bool Accepted(std::string_view n) const {
    if (IsKnownFileName(n)) return true;
    if (in_claude_skills && n == "skill.md") return true;
    if (in_md_dir && EndsWith(n, ".md")) return true;
    if (in_kiro_agents && EndsWith(n, ".json")) return true;
    if (in_cursor_rules && EndsWith(n, ".mdc")) return true;
    if (in_codex_agents && EndsWith(n, ".toml")) return true;
    return false;
  }

  // Resolves "a.conflict-YYYYMMDD-HHMMSS[-N].md", which "Keep both" writes
  // beside a.md, to the copied file's name, so the copy is scanned like it;
  // "" for any other name.
  static std::string ConflictOriginal(std::string_view n) {
    const size_t at = n.find(".conflict-");
    if (at == std::string_view::npos || at == 0) return "";
    std::string_view rest = n.substr(at + 10);
    if (rest.size() < 15 || !IsDigits(rest.substr(0, 8)) || rest[8] != '-' || !IsDigits(rest.substr(9, 6))) return "";
    rest.remove_prefix(15);
    if (!rest.empty() && rest[0] == '-') {
      size_t k = 1;
      while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
      if (k == 1) return "";
      rest.remove_prefix(k);
    }
    if (!rest.empty() && rest[0] != '.') return "";
    std::string out(n.substr(0, at));
    out += rest;
    return out;
  }

  // The record's own fields from what Load gave.
  static void Fill(Skill& s, std::string_view name_on_disk, const struct stat& st) {
    s.tools.push_back(s.tool);
    const auto& fm = s.Frontmatter();
    auto it = fm.find("name");
    if (it != fm.end() && !it->second.empty()) s.name = it->second;
    else s.name = StripExt(name_on_disk);
    s.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.size = static_cast<int64_t>(st.st_size);
  }

  // Reads `name` under `dirfd` (the file at `path`) into the record's
  // content, frontmatter and version, from the cache when it holds the file
  // unchanged. A link is read through; `st` receives the metadata the record
  // shows: the link's own when `link_own_meta`, else the file read's.
  bool Load(int dirfd, const char* name, const std::string& path, bool link_own_meta, Skill& s, struct stat& st) {
    if (cache && !cache->Empty()) {
      struct stat ls, ts;
      if (::fstatat(dirfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return false;
      const bool link = S_ISLNK(ls.st_mode);
      if (link) {
        if (::fstatat(dirfd, name, &ts, 0) != 0) return false;
      } else {
        ts = ls;
      }
      if (!S_ISREG(ts.st_mode)) return false;
      if (auto hit = cache->Find(path, FileKey{IdentityOf(ls), IdentityOf(ts)}, hits)) {
        Take(s, std::move(hit));
        st = link && link_own_meta ? ls : ts;
        return true;
      }
    }
    // A regular file opens without following; a link fails with ELOOP and is
    // then read through, its own metadata taken separately.
    bool link = false;
    int fd = ::openat(dirfd, name, kOpenFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
      link = true;
      fd = ::openat(dirfd, name, kOpenFlags);
    }
    if (fd < 0) return false;
    // Nothing to share or keep: read straight into the record.
    if (!cache && !share) {
      if (!ReadOpened(fd, s.content, st)) return false;
      if (link && link_own_meta && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      s.frontmatter = ParseFrontmatterFields(s.content);
      s.version = FileVersion(st, s.content);
      return true;
    }
    auto text = std::make_shared<FileText>();
    if (!ReadOpened(fd, text->content, st)) return false;
    // Taken before reading, so that a write during the read moves the key.
    FileKey key{IdentityOf(st), IdentityOf(st)};
    if (link) {
      struct stat ls;
      if (::fstatat(dirfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return false;
      key.self = IdentityOf(ls);
      if (link_own_meta) st = ls;
    }
    text->frontmatter = ParseFrontmatterFields(text->content);
    text->version = FileVersion(st, text->content);
    text->ascii = IsAscii(text->content);
    // Written here, on the scan's threads, once per change of the file.
    if (cache) EncodeFileText(*text);
    std::shared_ptr<const FileText> done = std::move(text);
    if (cache) cache->Keep(path, key, done);
    Take(s, std::move(done));
    return true;
  }

  // The record's text: shared, or copied into its own fields.
  void Take(Skill& s, std::shared_ptr<const FileText> t) const {
    if (share) {
      s.text = std::move(t);
      return;
    }
    s.content = t->content;
    s.frontmatter = t->frontmatter;
    s.version = t->version;
  }

  // `copy_of`: for a conflict copy of a fixed file, that file's path; the
  // copy is classified as it.
  void CollectFixed(const std::string& path, const std::string& copy_of = "") {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (seen.contains(path)) return;
    ClassificationView c = ClassifyLowered(LowerText(copy_of.empty() ? path : copy_of));
    if (c.tool == "unknown") return;
    Skill s;
    if (!Load(AT_FDCWD, path.c_str(), path, false, s, st)) return;
    s.path = path;
    s.tool = c.tool;
    s.category = c.category;
    Fill(s, Base(path), st);
    s.conflict_of = copy_of;
    seen.insert(path);
    s.real_path = RealPathOr(path);
    found.push_back(std::move(s));
  }

  // Whether a file `name` in the current directory (SetDir) is one the scan
  // lists, judged by its path alone; `copy_of` receives the copied file's
  // name for a conflict copy.
  bool Wanted(std::string_view name, std::string& copy_of, ClassificationView& c) {
    LowerInto(name, name_lower);
    copy_of.clear();
    if (name_lower.find(".conflict-") != std::string::npos) {
      copy_of = ConflictOriginal(name);
      if (!copy_of.empty()) name_lower = LowerText(copy_of);
    }
    if (!Accepted(name_lower) || name_lower == "readme.md") return false;
    path_lower.assign(dir_lower);
    path_lower += name_lower;
    c = ClassifyLowered(path_lower);
    return c.tool != "unknown";
  }

  // `rel_prefix` is the entry's walk root relative to the scan root ("" when
  // they are the same), for the real path. `at_name`, when given, is what
  // names the file under e.dirfd instead of e.name (its whole path, when
  // dirfd is AT_FDCWD).
  void CollectWalked(const WalkEntry& e, const std::string& real_root, std::string_view rel_prefix,
                     const char* at_name = nullptr) {
    std::string_view path = e.path;
    std::string_view dir = path.substr(0, path.size() - e.name.size());
    if (dir != dir_key) SetDir(dir);
    std::string copy_of;  // the copied file's name, for a conflict copy
    ClassificationView c;
    if (!Wanted(e.name, copy_of, c)) return;

    std::string name;
    if (!at_name) {
      name.assign(e.name);
      at_name = name.c_str();
    }
    struct stat st;
    // Made in place: a record is large, and moving it costs.
    Skill& s = found.emplace_back();
    if (!Load(e.dirfd, at_name, e.path, true, s, st)) {
      found.pop_back();
      return;
    }
    const bool link = S_ISLNK(st.st_mode);

    s.path = e.path;
    s.tool = c.tool;
    s.category = c.category;
    Fill(s, e.name, st);
    if (!copy_of.empty()) {
      s.conflict_of.assign(dir);
      s.conflict_of += copy_of;
    } else if (e.name == "SKILL.md") {
      s.directory = Dir(e.path);
      if (aux) CollectAux(s);
    }
    if (link || real_root.empty()) {
      s.real_path = RealPathOr(e.path);
    } else {
      s.real_path.reserve(real_root.size() + rel_prefix.size() + e.rel.size() + 2);
      s.real_path = real_root;
      if (real_root != "/") s.real_path += '/';
      if (!rel_prefix.empty()) {
        s.real_path += rel_prefix;
        s.real_path += '/';
      }
      s.real_path += e.rel;
    }
  }

  void CollectAux(Skill& s) {
    std::vector<AuxFile> files;
    if (IsSkippedDirName(Base(s.directory))) return;
    std::string path = Clean(s.directory);
    AuxDir(path, path == "/" ? 1 : path.size() + 1, files);
    if (!files.empty()) s.auxiliary_files = std::move(files);
  }

  // A folder skill's directory `path` and below: every file but the skill's
  // own, in name order, depth first. Listings come from the cache as in
  // WalkDir, under a key of their own (they hold every entry).
  void AuxDir(std::string& path, size_t rel_start, std::vector<AuxFile>& out) {
    std::shared_ptr<const DirListing> listing;
    std::string key;
    struct stat st;
    if (cache) {
      key.reserve(path.size() + 1);
      key = path;
      key += '\0';  // never in a path: apart from the scan's own listings
    }
    if (cache && !cache->DirsEmpty()) {
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      listing = cache->FindDir(key, IdentityOf(st), hits);
    }
    if (!listing) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return;
      const bool keep = cache && ::fstat(fd, &st) == 0;
      bool complete = false;
      listing = ListAll(fd, complete);
      ::close(fd);
      if (keep && complete) cache->KeepDir(key, IdentityOf(st), listing);
    }
    const size_t base_len = path.size();
    for (const DirListing::Entry& k : listing->entries) {
      path.resize(base_len);
      if (path.back() != '/') path += '/';
      path += k.name;
      const std::string_view rel = std::string_view(path).substr(rel_start);
      if (k.is_dir) {
        // Entries below a directory with 8 "/" in its relative path would
        // have more than 8 and are never listed, so there is no need to enter it.
        if (!IsSkippedDirName(k.name) && CountSlashes(rel) < kMaxDepthSlashes) AuxDir(path, rel_start, out);
        continue;
      }
      const std::string_view n = k.name;
      if (n == "SKILL.md" || n == ".DS_Store" || n == "Thumbs.db") continue;
      // A conflict copy of SKILL.md is a record of its own.
      if (rel == n && ConflictOriginal(n) == "SKILL.md") continue;
      if (n.size() == 9 && LowerText(n) == "readme.md") continue;
      if (CountSlashes(rel) > kMaxDepthSlashes) continue;
      out.push_back({path, std::string(rel), ClassifyAuxFile(path)});
    }
    path.resize(base_len);
  }

  // Every entry of the directory opened as `fd`, in name order.
  static std::shared_ptr<const DirListing> ListAll(int fd, bool& complete) {
    return ListWhere(fd, complete, [](std::string_view, bool) { return true; });
  }

  // The entries of the directory opened as `fd` that `want(name, is_dir)`
  // takes, in name order; `complete` is false when reading failed half-way.
  template <class Want>
  static std::shared_ptr<const DirListing> ListWhere(int fd, bool& complete, const Want& want) {
    thread_local std::vector<char> buf(64 * 1024);
    auto out = std::make_shared<DirListing>();
    complete = true;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = n == 0;
        break;
      }
      for (long off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + off);
        off += e->d_reclen;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (want(name, is_dir)) out->entries.push_back({std::string(name), is_dir});
      }
    }
    std::sort(out->entries.begin(), out->entries.end(),
              [](const DirListing::Entry& a, const DirListing::Entry& b) { return a.name < b.name; });
    return out;
  }

  // Walks one unit of a root: a top-level sub-directory with everything
  // below it, or a run of top-level files.
  void WalkUnit(const struct Unit& u);
  // Lists the directory opened as `fd` at `path`: its sub-directories whose
  // names are not skipped and its files the scan lists, in name order.
  std::shared_ptr<const DirListing> List(int fd, std::string_view path, bool& complete);
  // Walks the directory at `path`, named `at_name` under `parent_fd`; `rel_start`
  // is where the path relative to the scan root begins.
  void WalkDir(int parent_fd, const char* at_name, std::string& path, size_t rel_start, const struct Unit& u);

  // Keeps the first record of each real path, appending later tools to it.
  // `walk` points at the records in walk order; dropped ones leave it.
  static void MergeByRealPath(std::vector<Skill*>& walk) {
    std::unordered_map<std::string_view, Skill*> first;
    first.reserve(walk.size());
    size_t w = 0;
    for (Skill* s : walk) {
      auto [it, fresh] = first.try_emplace(s->real_path, s);
      if (!fresh) {
        Skill& kept = *it->second;
        if (std::find(kept.tools.begin(), kept.tools.end(), s->tool) == kept.tools.end()) kept.tools.push_back(s->tool);
        continue;
      }
      walk[w++] = s;
    }
    walk.resize(w);
  }

  // Fresh v4 IDs for all records from one draw of randomness.
  static void AssignIds(const std::vector<Skill*>& walk) {
    std::vector<unsigned char> rnd(walk.size() * 16);
    if (!rnd.empty()) RandomBytes(rnd.data(), rnd.size());
    for (size_t k = 0; k < walk.size(); ++k) UuidFromRandom(rnd.data() + k * 16, walk[k]->id);
  }
};


// A piece of a deep scan that can run on its own. Units of all roots, in
// order, reproduce the single lexical walk: a root's top-level entries are
// sorted, and each sub-directory's walk or file run takes its place.
struct Unit {
  const std::string* root;       // the scan root
  const std::string* real_root;  // its real path ("" if unresolved)
  int root_fd;                   // open descriptor of the root
  std::string sub;               // sub-directory name, or "" for a file run
  std::vector<std::string> files;  // top-level file names of a file run
};

void Scanner::WalkUnit(const Unit& u) {
  if (u.sub.empty()) {
    std::string path;
    for (const std::string& name : u.files) {
      path = *u.root == "/" ? "/" + name : *u.root + "/" + name;
      WalkEntry e{path, name, name, false, u.root_fd};
      CollectWalked(e, *u.real_root, "");
    }
    return;
  }
  if (IsSkippedDirName(u.sub)) return;
  std::string top = *u.root == "/" ? "/" + u.sub : *u.root + "/" + u.sub;
  WalkDir(u.root_fd, u.sub.c_str(), top, top.size() - u.sub.size(), u);
}

std::shared_ptr<const DirListing> Scanner::List(int fd, std::string_view path, bool& complete) {
  std::string dir(path);
  dir += '/';
  SetDir(dir);
  std::string copy_of;
  ClassificationView c;
  // What is kept depends on the directory's path and the names alone, so a
  // listing serves every later scan of the same path.
  return ListWhere(fd, complete, [&](std::string_view name, bool is_dir) {
    return is_dir ? !IsSkippedDirName(name) : Wanted(name, copy_of, c);
  });
}

void Scanner::WalkDir(int parent_fd, const char* at_name, std::string& path, size_t rel_start, const Unit& u) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::shared_ptr<const DirListing> listing;
  int fd = -1;
  if (cache && !cache->DirsEmpty()) {
    // An unchanged directory is not opened: its entries come from the
    // listing kept with its identity, and they are looked up by whole path.
    struct stat st;
    if (::fstatat(parent_fd, at_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    listing = cache->FindDir(path, IdentityOf(st), hits);
  }
  if (!listing) {
    fd = ::openat(parent_fd, at_name, kDirFlags);
    if (fd < 0) return;
    struct stat st;
    // Taken before listing, so that a change meanwhile moves the identity.
    const bool keep = cache && ::fstat(fd, &st) == 0;
    bool complete = false;
    listing = List(fd, path, complete);
    if (keep && complete) cache->KeepDir(path, IdentityOf(st), listing);
  }
  // Entries of a directory not opened are named from the root's descriptor,
  // so the kernel walks only the part of the path below the root.
  const int dfd = fd >= 0 ? fd : u.root_fd;
  const size_t base_len = path.size();
  for (const DirListing::Entry& k : listing->entries) {
    path.resize(base_len);
    path += '/';
    path += k.name;
    const std::string_view rel = std::string_view(path).substr(rel_start);
    const char* child_at = fd >= 0 ? k.name.c_str() : path.c_str() + rel_start;
    if (k.is_dir) {
      if (CountSlashes(rel) <= kMaxDepthSlashes) WalkDir(dfd, child_at, path, rel_start, u);
      continue;
    }
    WalkEntry e{path, k.name, rel, false, dfd};
    CollectWalked(e, *u.real_root, "", child_at);
  }
  path.resize(base_len);
  if (fd >= 0) ::close(fd);
}

struct RootState {
  std::string path;
  std::string real;
  int fd = -1;
};

// Lists a root's top-level entries into units. The root must be a directory
// and not itself a link, and its own name must not be a skipped one.
void PlanRoot(RootState& r, std::vector<Unit>& units) {
  struct stat st;
  if (::stat(r.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (IsSkippedDirName(Base(r.path))) return;
  r.fd = ::open(r.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (r.fd < 0) return;
  r.path = Clean(r.path);  // entries are named from the cleaned root
  if (char* rp = ::realpath(r.path.c_str(), nullptr)) {
    r.real = Clean(rp);
    std::free(rp);
  }
  int dup_fd = ::dup(r.fd);
  DIR* d = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (!d) {
    if (dup_fd >= 0) ::close(dup_fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> kids;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat cs;
      is_dir = ::fstatat(r.fd, e->d_name, &cs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cs.st_mode);
    }
    kids.emplace_back(std::string(n), is_dir);
  }
  ::closedir(d);
  std::sort(kids.begin(), kids.end());
  for (auto& [name, is_dir] : kids) {
    if (is_dir) {
      units.push_back({&r.path, &r.real, r.fd, std::move(name), {}});
    } else {
      if (units.empty() || units.back().root != &r.path || !units.back().sub.empty())
        units.push_back({&r.path, &r.real, r.fd, "", {}});
      units.back().files.push_back(std::move(name));
    }
  }
}

// Whether a walk can name a path twice, or name one of the `fixed` paths:
// only when a walked root lies inside another (or is the same), or a fixed
// path inside a root. Otherwise every walked path is new, and the scan need
// not keep a set of them.
bool PathsMayRepeat(const std::vector<RootState>& roots, const std::unordered_set<std::string>& fixed) {
  auto inside = [](std::string_view p, std::string_view root) {
    return p == root || root == "/" || (p.size() > root.size() && p[root.size()] == '/' && p.starts_with(root));
  };
  for (size_t i = 0; i < roots.size(); ++i) {
    if (roots[i].fd < 0) continue;
    for (size_t j = 0; j < roots.size(); ++j)
      if (j != i && roots[j].fd >= 0 && inside(roots[j].path, roots[i].path)) return true;
    for (const std::string& f : fixed)
      if (inside(f, roots[i].path)) return true;
  }
  return false;
}

// Runs the units on a few threads; each unit's records land in its own slot.
std::vector<std::vector<Skill>> RunUnits(const std::vector<Unit>& units, ScanCache::Pass* cache, bool aux,
                                         bool share) {
  std::vector<std::vector<Skill>> out(units.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    Scanner sc;
    sc.cache = cache;
    sc.aux = aux;
    sc.share = share;
    for (size_t i; (i = next.fetch_add(1)) < units.size();) {
      sc.found.clear();
      sc.WalkUnit(units[i]);
      out[i] = std::move(sc.found);
    }
    if (cache) cache->Merge(sc.hits);
  };
  unsigned hw = std::thread::hardware_concurrency();
  size_t threads = std::min<size_t>({hw == 0 ? 1 : hw, 4, units.size()});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return out;
}

}  // namespace

const std::vector<std::string>& HomeScanFiles() {
  static const std::vector<std::string> files = {
      ".claude/CLAUDE.md",  ".claude/settings.json", ".claude/settings.local.json", ".claude.json",
      ".gemini/GEMINI.md",  ".gemini/settings.json", ".cursor/mcp.json",            ".kiro/settings/mcp.json",
      ".codex/config.toml", ".amp/settings.json",    ".config/amp/settings.json"};
  return files;
}

const std::vector<std::string>& HomeScanRoots() {
  static const std::vector<std::string> roots = {".claude/agents", ".claude/skills", ".claude/commands",
                                                 ".gemini/agents", ".kiro/steering", ".kiro/agents",
                                                 ".amp/skills",    ".cursor/rules",  ".codex/agents"};
  return roots;
}

std::vector<Skill> Scan(const std::vector<std::string>& extra_dirs, ScanCache* cache, bool with_aux_files,
                        bool share_text) {
  const std::string h = HomeDir();
  std::optional<ScanCache::Pass> pass;
  if (cache) pass.emplace(*cache);
  Scanner sc;
  sc.cache = pass ? &*pass : nullptr;
  sc.share = share_text;
  for (const std::string& rel : HomeScanFiles()) sc.CollectFixed(Join(h, rel));
  // Conflict copies of the fixed files, which lie outside the walked roots.
  std::vector<std::string> fixed_dirs;
  for (const std::string& rel : HomeScanFiles()) {
    std::string d = Dir(Join(h, rel));
    if (std::find(fixed_dirs.begin(), fixed_dirs.end(), d) == fixed_dirs.end()) fixed_dirs.push_back(std::move(d));
  }
  for (const std::string& d : fixed_dirs) {
    DIR* dir = ::opendir(d.c_str());
    if (!dir) continue;
    std::vector<std::pair<std::string, std::string>> copies;
    while (dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n.find(".conflict-") == std::string_view::npos) continue;
      const std::string orig = Scanner::ConflictOriginal(n);
      if (orig.empty()) continue;
      for (const std::string& rel : HomeScanFiles())
        if (Join(d, orig) == Join(h, rel)) copies.emplace_back(Join(d, n), Join(d, orig));
    }
    ::closedir(dir);
    std::sort(copies.begin(), copies.end());
    for (const auto& [copy, orig] : copies) sc.CollectFixed(copy, orig);
  }

  std::vector<RootState> roots;
  for (const std::string& rel : HomeScanRoots()) roots.push_back({Join(h, rel), "", -1});
  for (const std::string& d : extra_dirs) roots.push_back({d, "", -1});
  std::vector<Unit> units;
  for (RootState& r : roots) PlanRoot(r, units);  // `roots` no longer grows: pointers stay valid

  // The seen set is applied in walk order, so the first path wins exactly as
  // in one sequential walk.
  std::vector<std::vector<Skill>> parts = RunUnits(units, sc.cache, with_aux_files, share_text);
  // The records stay where they were made, in the fixed files' list and the
  // units' parts, and are moved once, into their final place: they are large.
  size_t total = sc.found.size();
  for (const auto& part : parts) total += part.size();
  std::vector<Skill*> walk;
  walk.reserve(total);
  for (Skill& s : sc.found) walk.push_back(&s);
  const bool may_repeat = PathsMayRepeat(roots, sc.seen);
  for (std::vector<Skill>& part : parts) {
    for (Skill& s : part) {
      if (may_repeat && !sc.seen.insert(s.path).second) continue;
      walk.push_back(&s);
    }
  }
  for (RootState& r : roots)
    if (r.fd >= 0) ::close(r.fd);

  if (pass) {
    pass->Merge(sc.hits);
    pass->Commit();
  }
  Scanner::MergeByRealPath(walk);
  Scanner::AssignIds(walk);
  // Newest first; equal times keep their walk order.
  std::vector<std::pair<int64_t, size_t>> order(walk.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {walk[i]->modified, i};
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<Skill> out;
  out.reserve(order.size());
  for (const auto& [modified, i] : order) out.push_back(std::move(*walk[i]));
  return out;
}

std::map<std::string, std::vector<std::string>> DefaultScanPaths() {
  const std::string h = HomeDir();
  return {
      {"claude-code", {Join(h, ".claude/agents"), Join(h, ".claude/commands")}},
      {"gemini-cli", {Join(h, ".gemini/agents")}},
      {"kiro", {Join(h, ".kiro/steering"), Join(h, ".kiro/agents")}},
      {"amp", {Join(h, ".amp/skills")}},
      {"cursor", {Join(h, ".cursor/rules")}},
      {"codex", {Join(h, ".codex/agents")}},
  };
}

std::string ClassifyAuxFile(const std::string& path) {
  std::string ext = LowerText(Ext(Base(path)));
  if (ext == ".md" || ext == ".mdc" || ext == ".mdx" || ext == ".markdown") return "markdown";
  if (ext == ".sh" || ext == ".bash" || ext == ".zsh" || ext == ".fish") return "script";
  if (ext == ".py" || ext == ".js" || ext == ".ts" || ext == ".go" || ext == ".rb" || ext == ".rs" || ext == ".json" ||
      ext == ".yaml" || ext == ".yml" || ext == ".toml")
    return "code";
  return "other";
}

bool WouldScan(const std::string& path, const std::vector<std::string>& extra_dirs) {
  const std::string h = HomeDir();
  const std::string p = Clean(path);
  auto known = [&] { return ClassifyLowered(LowerText(p)).tool != "unknown"; };
  for (const std::string& rel : HomeScanFiles())
    if (p == Join(h, rel)) return known();
  std::vector<std::string> roots;
  for (const std::string& rel : HomeScanRoots()) roots.push_back(Join(h, rel));
  for (const std::string& d : extra_dirs) roots.push_back(Clean(d));
  const std::string dir = Dir(p) == "/" ? "/" : Dir(p) + "/";
  for (const std::string& r : roots) {
    const std::string prefix = r == "/" ? "/" : r + "/";
    if (!HasPrefix(p, prefix)) continue;
    std::string_view rel = std::string_view(p).substr(prefix.size());
    if (CountSlashes(rel) > kMaxDepthSlashes) continue;
    bool skipped = false;
    for (size_t k = 0; (k = rel.find('/')) != std::string_view::npos; rel.remove_prefix(k + 1))
      skipped = skipped || IsSkippedDirName(rel.substr(0, k));
    if (skipped) continue;
    Scanner sc;
    sc.SetDir(dir);
    const std::string name = LowerText(Base(p));
    if (sc.Accepted(name) && name != "readme.md" && ClassifyLowered(sc.dir_lower + name).tool != "unknown") return true;
  }
  return false;
}

std::string ProposedSkillPath(const std::string& tool, const std::string& slug) {
  const std::string h = HomeDir();
  const std::string n = slug.empty() ? "new-skill" : slug;
  if (tool == "claude-code") return Join(h, ".claude/skills/" + n + "/SKILL.md");
  if (tool == "gemini-cli") return Join(h, ".gemini/agents/" + n + ".md");
  if (tool == "kiro") return Join(h, ".kiro/steering/" + n + ".md");
  if (tool == "amp") return Join(h, ".amp/skills/" + n + ".md");
  if (tool == "cursor") return Join(h, ".cursor/rules/" + n + ".mdc");
  if (tool == "codex") return Join(h, ".codex/agents/" + n + ".toml");
  return "";
}

}  // namespace qb::skills
