#include "app/skill_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/uuid.h"
#include "skills/frontmatter.h"
#include "skills/registry.h"

extern char** environ;

namespace qb::app {

Json ToJson(const ReadSkillFileResult& r) {
  Json j = Json::object();
  j["content"] = r.content;
  j["size"] = r.size;
  j["language"] = r.language;
  return j;
}

std::string GenerateTemplate(const std::string& tool, const std::string& n) {
  if (tool == "claude-code")
    return "---\nname: " + n + "\ndescription: Describe this skill\n---\n\n# " + n + "\n\n";
  if (tool == "kiro")
    return "---\nname: " + n + "\ndescription: Kiro steering file\ninclusion: auto\n---\n\n# " + n + "\n\n";
  if (tool == "cursor" || tool == "windsurf") return "# " + n + "\n\n## Guidelines\n\n- Rule 1\n- Rule 2\n";
  if (tool == "gemini-cli") return "# " + n + "\n\n## General Instructions\n\n- \n\n## Coding Style\n\n- \n";
  if (tool == "copilot") return "# Copilot Instructions\n\n## " + n + "\n\n";
  if (tool == "codex") return "# Agents\n\n## " + n + "\n\n";
  return "# " + n + "\n\n";
}

Status SaveSkill(const std::string& path, const std::string& content) { return WriteFile(path, content, 0644); }

Result<skills::Skill> CreateSkill(const std::string& path, const std::string& tool, const std::string& name) {
  std::string text = GenerateTemplate(tool, name);
  if (auto r = MakeDirs(Dir(path), 0755); !r) return Fail(r.error());
  // O_EXCL: an existing file is never touched, even if it appears meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Fail("file already exists: " + path);
    return Fail(SysError("open", path, errno));
  }
  ::close(fd);
  if (auto r = WriteFile(path, text, 0644); !r) return Fail(r.error());
  skills::Skill s;
  s.id = NewUuid();
  s.name = name;
  s.path = path;
  s.real_path = RealPathOr(path);
  s.tool = tool;
  s.tools = {tool};
  s.content = text;
  s.frontmatter = {{"name", name}};
  s.modified = UnixNow();
  s.size = static_cast<int64_t>(text.size());
  return s;
}

Status DeleteSkill(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

std::string ClassifyLanguageForReadFile(const std::string& path) {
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
  std::string home = HomeDir();
  if (home.empty()) return Fail("user: home directory not found");
  auto abs_home = Abs(home);
  if (!abs_home) return Fail(abs_home.error());
  auto abs = Abs(path);
  if (!abs) return Fail(abs.error());
  // Checked on the text of the path: the editor may only open files whose
  // cleaned absolute path lies under the home directory.
  if (*abs != *abs_home && !HasPrefix(*abs, *abs_home == "/" ? "/" : *abs_home + "/"))
    return Fail("path is outside user home");
  auto data = ReadFile(*abs);
  if (!data) return Fail(data.error());
  ReadSkillFileResult r;
  r.size = static_cast<int64_t>(data->size());
  r.content = std::move(*data);
  r.language = ClassifyLanguageForReadFile(*abs);
  return r;
}

Result<std::string> DeriveCopyPath(const std::string& path) {
  std::string base = Base(path);
  std::string ext = Ext(base);
  std::string stem = path.substr(0, path.size() - ext.size());
  for (int n = 1; n <= 99; ++n) {
    std::string cand = n == 1 ? stem + "-copy" + ext : fmt::format("{}-copy-{}{}", stem, n, ext);
    if (!Stat(cand)) return cand;
  }
  return Fail("no free copy name for " + path);
}

Result<skills::Skill> DuplicateSkill(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Wrap("read source", data.error());
  auto copy = DeriveCopyPath(path);
  if (!copy) return Fail(copy.error());
  if (auto r = MakeDirs(Dir(*copy), 0755); !r) return Wrap("create directory", r.error());
  if (auto r = WriteFile(*copy, *data, 0644); !r) return Wrap("write copy", r.error());
  auto st = Stat(*copy);
  if (!st) return Wrap("stat copy", st.error());
  auto fm = skills::ParseFrontmatter(*data);
  auto cls = skills::Classify(*copy);
  skills::Skill s;
  s.id = NewUuid();
  auto it = fm.fields.find("name");
  s.name = (it != fm.fields.end() && !it->second.empty()) ? it->second : StripExt(Base(*copy));
  s.path = *copy;
  s.real_path = RealPathOr(*copy);
  s.tool = cls.tool;
  s.tools = {cls.tool};
  s.category = cls.category;
  s.content = std::move(*data);
  s.frontmatter = std::move(fm.fields);
  s.modified = static_cast<int64_t>(st->st_mtim.tv_sec);
  s.size = static_cast<int64_t>(st->st_size);
  return s;
}

Status UpdateSkillMetadata(const std::string& path, const std::map<std::string, std::string>& fields) {
  auto data = ReadFile(path);
  if (!data) return Wrap("read file", data.error());
  return WriteFile(path, skills::ReplaceFrontmatter(*data, fields), 0644);
}

Status RevealInFinder(const std::string& path) {
  std::string dir = Dir(path);
  pid_t pid;
  char prog[] = "xdg-open";
  char* argv[] = {prog, dir.data(), nullptr};
  int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc == ENOENT) return Fail("exec: \"xdg-open\": executable file not found in $PATH");
  if (rc != 0) return Fail(SysError("exec", "xdg-open", rc));
  // Reap it in the background so no zombie is left; nobody waits for it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qb::app
