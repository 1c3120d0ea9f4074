/*
 * Creates, reads, saves, copies, renames and deletes single skill files. The version string ties
 * reading and writing together: ReadSkillFile hands it out, and SaveSkill or UpdateSkillMetadata
 * takes it back as `expected` and refuses when the file has changed. Those two and RenameSkill
 * hold the path's UserFileLock across their last checks and the change itself, so another holder
 * of that lock cannot come between. Failures are returned as error results, and a step that fails
 * stops the ones after it.
 */
#include "app/skill_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/bounded_read.h"
#include "core/file_names.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/safe_write.h"
#include "core/paths.h"
#include "core/rename_no_replace.h"
#include "core/uuid.h"
#include "skills/frontmatter.h"
#include "skills/registry.h"
#include "skills/scanner.h"
#include "texts/embedded_texts.h"

extern char** environ;

namespace qb::app {

Json ToJson(const ReadSkillFileResult& r) {
  Json j = Json::object();
  j["content"] = r.content;
  j["size"] = r.size;
  j["language"] = r.language;
  // An empty version is left out of the object, not sent as an empty string.
  if (!r.version.empty()) j["version"] = r.version;
  return j;
}

namespace {

// The starter of a tool's new file: data/templates/starter-*.md.
std::string_view StarterText(const std::string& tool) {
  if (tool == "claude-code") return texts::kText_starter_claude_code;
  if (tool == "kiro") return texts::kText_starter_kiro;
  if (tool == "cursor" || tool == "windsurf") return texts::kText_starter_rules;
  if (tool == "gemini-cli") return texts::kText_starter_gemini_cli;
  if (tool == "copilot") return texts::kText_starter_copilot;
  if (tool == "codex") return texts::kText_starter_codex;
  // An unknown or empty tool name still gets a text, so GenerateTemplate has no failure to report.
  return texts::kText_starter_default;
}

}  // namespace

std::string GenerateTemplate(const std::string& tool, const std::string& n) {
  // Each "{{name}}" of the starter becomes the name; the name itself is
  // never searched again.
  constexpr std::string_view kName = "{{name}}";
  const std::string_view text = StarterText(tool);
  std::string out;
  size_t from = 0;
  // For "# {{name}} notes" and the name "x", the first match is at 2: "# " and "x" are appended,
  // `from` becomes 2 + 8 = 10, and the tail " notes" follows after the loop. A text without the
  // marker is copied whole by that last append.
  for (size_t at; (at = text.find(kName, from)) != std::string_view::npos; from = at + kName.size()) {
    out.append(text.substr(from, at - from));
    out += n;
  }
  out.append(text.substr(from));
  return out;
}

namespace {

std::string ChangedOnDisk(const std::string& path) { return "file changed on disk: " + path; }

// Under the file's lock: fails unless the file is still version `expected`.
Status CheckVersion(const std::string& path, const std::optional<std::string>& expected) {
  if (!expected) return {};
  auto cur = ReadUserFile(path);
  // A file that has gone since the page loaded it counts as changed. One that is still there but
  // cannot be read reports the read error instead.
  if (!cur) {
    if (!Exists(path)) return Fail(ChangedOnDisk(path));
    return Fail(cur.error());
  }
  if (FileVersion(cur->st, cur->data) != *expected) return Fail(ChangedOnDisk(path));
  return {};
}

// Writes under the caller's lock and answers the new version when the caller
// is keeping one.
Result<std::string> WriteVersioned(const std::string& path, std::string_view data, bool want_version) {
  struct stat st{};
  // The status comes from the write itself, so the version describes what was just written and not
  // what a later look at the path might find.
  if (auto w = WriteUserFile(path, data, 0644, ModeRule::kKeep, &st); !w) return Fail(w.error());
  return want_version ? FileVersion(st, data) : std::string();
}

}  // namespace

Result<std::string> SaveSkill(const std::string& path, const std::string& content,
                              const std::optional<std::string>& expected) {
  if (auto c = CheckPathText(path); !c) return Fail(c.error());
  // Taken before the version check and held through the write; locking later would let another
  // save land between the two and be overwritten.
  std::lock_guard g(UserFileLock(path));
  if (auto c = CheckVersion(path, expected); !c) return Fail(c.error());
  struct stat st;
  // The rules for new names apply only when lstat finds nothing, so an existing file whose name
  // breaks them can still be saved. lstat does not follow links, so a dangling link counts as
  // existing. With `expected` set, a missing file has already been refused above.
  if (::lstat(path.c_str(), &st) != 0)
    if (auto c = CheckNewFileName(path); !c) return Fail(c.error());
  return WriteVersioned(path, content, expected.has_value());
}

Result<skills::Skill> CreateSkill(const std::string& path, const std::string& tool, const std::string& name) {
  if (auto c = CheckNewFileName(path); !c) return Fail(c.error());
  if (auto c = CheckNewFileName(name); !c) return Fail(c.error());
  std::string text = GenerateTemplate(tool, name);
  // Parent folders come first because the file cannot be created without them; they stay behind if
  // the create then fails.
  if (auto r = MakeDirs(Dir(path), 0755); !r) return Fail(r.error());
  // An existing file (or link) is never touched, even one that appears meanwhile.
  if (auto r = CreateUserFile(path, text, 0644); !r) return Fail(r.error());
  skills::Skill s;
  s.id = NewUuid();
  s.name = name;
  s.path = path;
  s.real_path = RealPathOr(path);
  s.tool = tool;
  s.tools = {tool};
  s.content = text;
  // Filled from the arguments, not by parsing the text back. Unlike DuplicateSkill, this sets
  // neither category nor version.
  s.frontmatter = {{"name", name}};
  s.modified = UnixNow();
  s.size = static_cast<int64_t>(text.size());
  return s;
}

Status DeleteSkill(const std::string& path) {
  if (auto c = CheckPathText(path); !c) return c;
  // For a symbolic link this removes the link and leaves its target in place.
  if (std::remove(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

std::string ClassifyLanguageForReadFile(const std::string& path) {
  // Lower case makes "NOTES.MD" match ".md" and give "markdown"; a missing or unlisted extension
  // ends as "text".
  std::string e = Lower(Ext(Base(path)));
  if (e == ".md" || e == ".mdc" || e == ".mdx" || e == ".markdown") return "markdown";
  if (e == ".sh" || e == ".bash" || e == ".zsh") return "shell";
  if (e == ".py") return "python";
  if (e == ".js") return "javascript";
  if (e == ".ts") return "typescript";
  if (e == ".go") return "go";
  if (e == ".rb") return "ruby";
  if (e == ".rs") return "rust";
  if (e == ".json") return "json";
  if (e == ".yaml" || e == ".yml") return "yaml";
  if (e == ".toml") return "toml";
  return "text";
}

Result<ReadSkillFileResult> ReadSkillFile(const std::string& path) {
  if (auto c = CheckPathText(path); !c) return Fail(c.error());
  std::string home = HomeDir();
  if (home.empty()) return Fail("user: home directory not found");
  // Both paths are made absolute so that the prefix test compares like with like. With home
  // "/home/u", "/home/u/a.md" passes but "/home/ub/a.md" fails, because the slash belongs to the
  // prefix. A home of "/" is used as it is, since adding a slash would give "//".
  auto abs_home = Abs(home);
  if (!abs_home) return Fail(abs_home.error());
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  // Checked on the text of the path: the editor may only open files whose
  // cleaned absolute path lies under the home directory.
  if (*abs != *abs_home && !HasPrefix(*abs, *abs_home == "/" ? "/" : *abs_home + "/"))
    return Fail("path is outside user home");
  auto file = ReadUserFile(*abs);
  if (!file) return Fail(file.error());
  ReadSkillFileResult r;
  // Size and version are taken while the data is still in place; the move into content empties it.
  r.size = static_cast<int64_t>(file->data.size());
  r.version = FileVersion(file->st, file->data);
  r.content = std::move(file->data);
  r.language = ClassifyLanguageForReadFile(*abs);
  return r;
}

Result<std::string> DeriveCopyPath(const std::string& path) {
  std::string base = Base(path);
  std::string ext = Ext(base);
  // For "/s/a.md" the stem is "/s/a", so the names tried are "/s/a-copy.md", "/s/a-copy-2.md" and
  // so on up to "/s/a-copy-99.md". The name found is not reserved, so the caller must still create
  // it without overwriting.
  std::string stem = path.substr(0, path.size() - ext.size());
  for (int n = 1; n <= 99; ++n) {
    std::string cand = n == 1 ? stem + "-copy" + ext : fmt::format("{}-copy-{}{}", stem, n, ext);
    if (!Lstat(cand)) return cand;  // a link, even a dangling one, takes the name
  }
  return Fail("no free copy name for " + path);
}

Result<skills::Skill> DuplicateSkill(const std::string& path) {
  if (auto c = CheckPathText(path); !c) return Fail(c.error());
  // Declared outside the block so that the lock covers just the read; the starting error is
  // replaced there by the read's result.
  Result<FileContent> src = Fail("");
  {
    std::lock_guard g(UserFileLock(path));
    src = ReadUserFile(path);
  }
  if (!src) return Wrap("read source", src.error());
  std::string data = std::move(src->data);
  Result<std::string> copy = Fail("no free copy name for " + path);
  bool created = false;
  // A name taken between the look and the create moves on to the next one.
  for (int attempt = 0; attempt < 99 && !created; ++attempt) {
    copy = DeriveCopyPath(path);
    if (!copy) return Fail(copy.error());
    if (auto r = MakeDirs(Dir(*copy), 0755); !r) return Wrap("create directory", r.error());
    bool taken = false;
    // `taken` separates a lost race for the name from other failures: the first goes round again
    // with a fresh look, the others end the call.
    if (auto r = CreateUserFile(*copy, data, 0644, &taken); r) created = true;
    else if (!taken) return Wrap("write copy", r.error());
  }
  if (!created) return Fail("no free copy name for " + path);
  auto st = Lstat(*copy);
  if (!st) return Wrap("stat copy", st.error());
  auto fm = skills::ParseFrontmatter(data);
  auto cls = skills::Classify(*copy);
  skills::Skill s;
  s.id = NewUuid();
  // The name field was copied with the text, so the copy usually shows its source's name. Without
  // one, "/s/a-copy.md" is called "a-copy".
  auto it = fm.fields.find("name");
  s.name = (it != fm.fields.end() && !it->second.empty()) ? it->second : StripExt(Base(*copy));
  s.path = *copy;
  s.real_path = RealPathOr(*copy);
  s.tool = cls.tool;
  s.tools = {cls.tool};
  s.category = cls.category;
  // The version needs the text, so it is computed before the next line moves the data away.
  s.version = FileVersion(*st, data);
  s.content = std::move(data);
  s.frontmatter = std::move(fm.fields);
  s.modified = static_cast<int64_t>(st->st_mtim.tv_sec);
  s.size = static_cast<int64_t>(st->st_size);
  return s;
}

Result<std::string> UpdateSkillMetadata(const std::string& path, const std::map<std::string, std::string>& fields,
                                        const std::optional<std::string>& expected) {
  if (auto c = CheckPathText(path); !c) return Fail(c.error());
  // An empty key is what a line ": value" of an existing file reads as; the
  // page sends it back, and it is written back as it was.
  for (const auto& [k, v] : fields)
    if (!k.empty() && !skills::ValidFrontmatterKey(k)) return Fail("invalid frontmatter key: " + EscapeForLog(k));
  std::lock_guard g(UserFileLock(path));
  auto file = ReadUserFile(path);
  // The new text is built from the bytes read under this lock, not from a copy the page holds. A
  // missing file counts as changed only when the caller gave a version; otherwise the read error
  // is returned.
  if (!file) {
    if (expected && !Exists(path)) return Fail(ChangedOnDisk(path));
    return Wrap("read file", file.error());
  }
  if (expected && FileVersion(file->st, file->data) != *expected) return Fail(ChangedOnDisk(path));
  return WriteVersioned(path, skills::ReplaceFrontmatter(file->data, fields), expected.has_value());
}

namespace {

// The name is joined to the parent folder, so a slash would lead into another folder, and "." or
// ".." would name a folder that already exists. Names of only spaces and tabs count as empty.
Status CheckNewName(const std::string& name) {
  if (name.find_first_not_of(" \t") == std::string::npos) return Fail("name is empty");
  if (name.find('/') != std::string::npos) return Fail("name may not contain \"/\": " + EscapeForLog(name));
  if (name == "." || name == "..") return Fail("invalid name: " + name);
  return CheckNewFileName(name);
}

// "skills/NAME/SKILL.md": the folder is the skill and carries its name.
bool IsSkillFolderFile(const std::string& path) {
  // "/h/Skills/foo/skill.md" matches, as case is ignored. "/h/skills/SKILL.md" does not: two
  // levels up is "h", so it is renamed as a plain file.
  return Lower(Base(path)) == "skill.md" && Lower(Base(Dir(Dir(path)))) == "skills";
}

}  // namespace

Result<std::string> RenameSkill(const std::string& path, const std::string& new_name,
                                const std::vector<std::string>& scan_dirs) {
  if (auto c = CheckPathText(path); !c) return Fail(c.error());
  if (auto c = CheckNewName(new_name); !c) return Fail(c.error());
  const std::string file = Clean(path);
  if (!skills::WouldScan(file, scan_dirs)) return Fail("not a scanned file: " + file);
  const bool folder = IsSkillFolderFile(file);
  // Renaming "/h/skills/foo/SKILL.md" to "bar" moves the folder "/h/skills/foo" to "/h/skills/bar"
  // and answers "/h/skills/bar/SKILL.md". For "/h/rules/a.md" the file itself moves, so the new
  // name must bring its own extension.
  const std::string from = folder ? Dir(file) : file;
  const std::string to = Join(Dir(from), new_name);
  const std::string new_path = folder ? Join(to, Base(file)) : to;
  // An unchanged name succeeds here without touching the disk.
  if (to == from) return file;
  if (!skills::WouldScan(new_path, scan_dirs)) return Fail("the new name would not be scanned: " + new_path);
  std::lock_guard g(UserFileLock(file));
  // For a skill folder, the folder may still exist after its file has gone, so the file itself is
  // looked up.
  if (!Lstat(file)) return Fail(SysError("rename", file, ENOENT));
  // The rename itself reports a taken name; looking for `to` beforehand would leave a gap in which
  // it could appear.
  if (int err = RenameNoReplace(from, to); err != 0) {
    if (err == EEXIST || err == ENOTEMPTY) return Fail("file already exists: " + to);
    return Fail(RenameError(from, to, err));
  }
  return new_path;
}

Status RevealInFinder(const std::string& path) {
  std::string dir = Dir(path);
  pid_t pid;
  char prog[] = "xdg-open";
  char* argv[] = {prog, dir.data(), nullptr};
  // The folder is an argument of its own, so spaces in it need no quoting. posix_spawnp returns
  // the error number and does not report it through errno. Zero means the child was started; its
  // exit status is not reported.
  int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc == ENOENT) return Fail("exec: \"xdg-open\": executable file not found in $PATH");
  if (rc != 0) return Fail(SysError("exec", "xdg-open", rc));
  // Reap it in the background so no zombie is left; nobody waits for it.
  std::thread([pid] {
    int status;
    // An interrupted wait returns before the child has been reaped, so it is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qb::app
