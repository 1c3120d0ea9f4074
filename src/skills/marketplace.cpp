/*
 * Lists skill files from a fixed set of GitHub repositories and installs a chosen one into the
 * directory of its tool. Browse looks up a source by id and has FetchMarketplaceSkills turn the
 * repository's file tree into entries with download links, kept in a cache that a reader-writer
 * lock guards. Install takes such a link, checks the file name, downloads the text through
 * FetchSkillContent and passes it to InstallSkill, which creates the file under the home
 * directory. Failures travel back as results, with the failed step mostly named at the front of
 * the message.
 */
#include "skills/marketplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "build_config.h"
#include "core/file_names.h"
#include "core/safe_write.h"
#include "core/endpoints.h"
#include "core/fs.h"
#include "core/paths.h"

namespace qb::skills {

namespace {

// The GitHub API rejects requests that carry no User-Agent header.
constexpr const char* kUserAgent = "Quillbay-Skill-Manager";
constexpr std::chrono::seconds kRequestLimit{30};

// Owner accounts of the source repositories: build settings.
constexpr const char* kOwnerAwesomeCursorrules = build::kOwnerAwesomeCursorrules;
constexpr const char* kOwnerCursorRulesMdc = build::kOwnerCursorRulesMdc;
constexpr const char* kOwnerOkSkills = build::kOwnerOkSkills;
constexpr const char* kOwnerSystemPrompts = build::kOwnerSystemPrompts;
constexpr const char* kOwnerWindsurfRules = build::kOwnerWindsurfRules;
constexpr const char* kOwnerCopilotInstructions = build::kOwnerCopilotInstructions;

std::string Repo(const char* owner, const char* name) { return std::string(owner) + "/" + name; }

}  // namespace

Json ToJson(const MarketplaceSource& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["repo"] = s.repo;
  j["branch"] = s.branch;
  j["basePath"] = s.base_path;
  j["tool"] = s.tool;
  return j;
}

Json ToJson(const MarketplaceSkill& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["path"] = s.path;
  j["downloadUrl"] = s.download_url;
  j["size"] = s.size;
  j["source"] = s.source;
  j["tool"] = s.tool;
  return j;
}

Json ToJson(const std::vector<MarketplaceSource>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}

Json ToJson(const std::vector<MarketplaceSkill>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}

// Built once on first use, so the returned reference stays valid for the rest of the run. Each id
// is also the cache key and must be unique; each tool should be a key of the table in
// ResolveInstallDir, or its skills land in the fallback directory.
const std::vector<MarketplaceSource>& MarketplaceSources() {
  static const std::vector<MarketplaceSource> sources = {
      {"awesome-cursorrules", "Awesome Cursor Rules", Repo(kOwnerAwesomeCursorrules, "awesome-cursorrules"),
       "main", "rules", "cursor"},
      {"awesome-cursor-rules-mdc", "Cursor Rules (MDC format)",
       Repo(kOwnerCursorRulesMdc, "awesome-cursor-rules-mdc"), "main", "rules-mdc", "cursor"},
      {"ok-skills", "OK Skills (Multi-tool)", Repo(kOwnerOkSkills, "ok-skills"), "main", "", "codex"},
      {"claude-code-system-prompts", "Claude Code Prompts",
       Repo(kOwnerSystemPrompts, "claude-code-system-prompts"), "main", "", "claude-code"},
      {"awesome-windsurf-rules", "Windsurf Rules", Repo(kOwnerWindsurfRules, "awesome-windsurf-rules"), "main",
       "rules", "windsurf"},
      {"awesome-copilot-instructions", "Copilot Instructions",
       Repo(kOwnerCopilotInstructions, "awesome-copilot-instructions"), "main", "instructions", "copilot"},
  };
  return sources;
}

// A file inside a directory is named after the first directory below the prefix, a file directly
// below it after itself. With prefix "rules/", "rules/react/guide.md" gives "react" and
// "rules/go.md" gives "go"; files that share such a directory share the name.
std::string DeriveSkillName(std::string_view path, std::string_view prefix) {
  std::string_view rest = path;
  if (HasPrefix(rest, prefix)) rest.remove_prefix(prefix.size());
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) return std::string(rest.substr(0, slash));
  return StripExt(Base(rest));
}

std::string ResolveInstallDir(const std::string& home, std::string_view tool) {
  static const std::map<std::string, std::string, std::less<>> dirs = {
      {"claude-code", ".claude/commands"}, {"gemini-cli", ".gemini/agents"}, {"cursor", ".cursor/rules"},
      {"windsurf", ".windsurf/rules"},     {"copilot", ".github/agents"},    {"aider", ".aider"},
      {"amp", ".amp/skills"},              {"codex", ".codex/agents"},       {"kiro", ".kiro/steering"},
  };
  auto it = dirs.find(tool);
  // A tool missing from the table is no error: its files go to .quillbay/skills below the home
  // directory.
  return Join(home, it == dirs.end() ? ".quillbay/skills" : it->second);
}

// Reduces a name to its last path element with spaces turned into hyphens: "a/my skill.md" becomes
// "my-skill.md". An empty name goes in as "." and so ends up as "skill.md".
std::string SanitizeFilename(std::string_view name) {
  std::string base = name.empty() ? "." : Base(name);
  for (char& c : base) {
    if (c == ' ') c = '-';
  }
  // "/" is what a name made only of slashes leaves; it names no file.
  if (base.empty() || base == "." || base == ".." || base == "/") return "skill.md";
  return base;
}

Result<std::string> InstallSkill(std::string_view content, std::string_view tool, std::string_view filename) {
  // Checked before any directory is made, so a refused name leaves nothing behind on disk.
  if (auto c = CheckNewFileName(filename); !c) return Fail(c.error());
  std::string home = HomeDir();
  if (home.empty()) return Fail("get home dir: $HOME is not defined");
  std::string dir = ResolveInstallDir(home, tool);
  if (auto r = MakeDirs(dir, 0755); !r) return Fail("create directory " + dir + ": " + r.error());
  std::string dest = Join(dir, SanitizeFilename(filename));

  // Never replaces a file, never writes through a link, and the file
  // appears whole or not at all.
  if (auto r = CreateUserFile(dest, content, 0644); !r) {
    if (HasPrefix(r.error(), "file already exists: ")) return Fail(r.error());
    return Wrap("write file", r.error());
  }
  return dest;
}

Marketplace::Marketplace(http::Client& client, const Clock& clock) : client_(client), clock_(clock) {}

Result<std::vector<MarketplaceSkill>> Marketplace::FetchMarketplaceSkills(const MarketplaceSource& source) {
  {
    // The shared lock ends with this block, before the request, so a slow download does not block
    // other callers. Two callers that both miss the cache may therefore both fetch, and the later
    // result replaces the earlier one.
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = cache_.find(source.id);
    // An entry whose age is exactly kTreeCacheSeconds still counts as fresh.
    if (it != cache_.end() && clock_.NowUnix() - it->second.fetched_at <= kTreeCacheSeconds) {
      return it->second.skills;
    }
  }

  size_t slash = source.repo.find('/');
  if (slash == std::string::npos) {
    return Fail("invalid repo format: " + source.repo + " (expected owner/repo)");
  }
  std::string owner = source.repo.substr(0, slash);
  std::string name = source.repo.substr(slash + 1);

  auto api = endpoints::GithubApi();
  if (!api) return Fail("fetch tree: network disabled in sandbox mode (set QUILLBAY_GITHUB_API)");
  auto raw = endpoints::GithubRaw();

  http::Request req;
  // With recursive set, GitHub returns the files of all subdirectories in one reply with their
  // full paths; without it only the top level would come back.
  req.url = *api + "/repos/" + owner + "/" + name + "/git/trees/" + source.branch + "?recursive=1";
  req.headers = {{"Accept", "application/vnd.github.v3+json"}, {"User-Agent", kUserAgent}};
  req.timeout = kRequestLimit;
  req.max_body_bytes = kMaxTreeBytes;
  auto resp = client_.Do(req);
  if (!resp) return Wrap("fetch tree", resp.error());
  // The status is tested before the body error, so a refused request is reported with its status
  // and GitHub's own explanation even if the body did not arrive whole.
  if (resp->status != 200) {
    return Fail("GitHub API returned " + std::to_string(resp->status) + ": " + resp->body);
  }
  if (resp->body_error) return Wrap("decode tree", *resp->body_error);

  Json tree = ParseJson(resp->body);
  if (tree.is_discarded()) return Fail("decode tree: invalid JSON");
  if (!tree.is_object()) return Fail("decode tree: reply is not a JSON object");
  const Json* nodes = nullptr;
  // A missing or null "tree" is treated as a repository without files and gives an empty list; a
  // value of any other type than a list is an error.
  if (auto it = tree.find("tree"); it != tree.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("decode tree: \"tree\" is not a list");
    nodes = &*it;
  }

  // Both "rules" and "rules/" become "rules/". The closing slash keeps "rules-mdc/x.md" from
  // matching the base path "rules". An empty base path stays empty and lets the whole repository
  // through.
  std::string prefix = source.base_path;
  if (HasSuffix(prefix, "/")) prefix.pop_back();
  if (!prefix.empty()) prefix += "/";

  // Links name the raw-content host; a sandboxed run without an override
  // still shows the built-in host's links, though it will not fetch them.
  std::string raw_base = raw ? *raw : std::string(build::kGithubRaw);
  while (HasSuffix(raw_base, "/")) raw_base.pop_back();
  std::vector<MarketplaceSkill> skills;
  if (nodes) {
    for (const Json& node : *nodes) {
      if (!node.is_object()) return Fail("decode tree: tree node is not an object");
      std::string path = JsonString(node, "path");
      // In a Git tree a "blob" is a file; directories and submodules have other types and cannot
      // be downloaded as a skill.
      if (JsonString(node, "type") != "blob") continue;
      if (!prefix.empty() && !HasPrefix(path, prefix)) continue;
      std::string base = Base(path);
      // Only the last path element is tested, so a file such as ".github/x.md" is still listed.
      if (HasPrefix(base, ".") || Lower(base) == "readme.md") continue;
      MarketplaceSkill s;
      s.name = DeriveSkillName(path, prefix);
      s.path = path;
      s.download_url = raw_base + "/" + owner + "/" + name + "/" + source.branch + "/" + path;
      s.size = JsonInt(node, "size");
      s.source = source.id;
      s.tool = source.tool;
      skills.push_back(std::move(s));
    }
  }

  std::unique_lock<std::shared_mutex> l(mu_);
  // Reached only after a complete, well-formed reply, so a failed fetch is not cached and the next
  // call tries again. The time is read after the download, and the cache gets its own copy because
  // `skills` is returned below.
  cache_[source.id] = CacheEntry{skills, clock_.NowUnix()};
  return skills;
}

Result<std::vector<MarketplaceSkill>> Marketplace::Browse(std::string_view source_id) {
  for (const auto& s : MarketplaceSources()) {
    if (s.id == source_id) return FetchMarketplaceSkills(s);
  }
  return Fail("unknown source: " + std::string(source_id));
}

Result<std::string> Marketplace::FetchSkillContent(const std::string& url) {
  auto raw = endpoints::GithubRaw();
  if (!raw) return Fail("fetch content: network disabled in sandbox mode (set QUILLBAY_GITHUB_RAW)");
  // The address comes from the page; only the raw-content host is fetched, so
  // it cannot be turned against local or internal services.
  std::string allowed = *raw + "/";
  // The slash at the end of `allowed` matters: without it, a host whose name merely begins with
  // the permitted one would match too.
  if (!HasPrefix(url, allowed)) {
    return Fail("create request: address is not on the raw-content host " + *raw + ": " + url);
  }

  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.timeout = kRequestLimit;
  req.max_body_bytes = kMaxSkillBytes;
  // A redirect is held to the same rule, or the host could send us anywhere.
  req.redirect_check = [allowed, raw = *raw](std::string_view to) -> Status {
    if (!HasPrefix(to, allowed)) return Fail("address is not on the raw-content host " + raw);
    return {};
  };
  auto resp = client_.Do(req);
  if (!resp) return Wrap("fetch content", resp.error());
  if (resp->status != 200) return Fail("download returned " + std::to_string(resp->status));
  // Without this check, a download that broke off could be installed as if it were the full skill.
  if (resp->body_error) return Wrap("read body", *resp->body_error);
  return std::move(resp->body);
}

Result<std::string> Marketplace::Install(const std::string& url, std::string_view tool,
                                         std::string_view filename) {
  // A bad name is refused before anything is fetched.
  if (auto c = CheckNewFileName(filename); !c) return Fail(c.error());
  // The text is fetched completely before InstallSkill touches the disk, so a failed download
  // creates neither directory nor file.
  auto content = FetchSkillContent(url);
  if (!content) return Wrap("fetch skill", content.error());
  return InstallSkill(*content, tool, filename);
}

// One instance, created on first use, serves all callers of this function, so they share its tree
// cache.
Marketplace& DefaultMarketplace() {
  static Marketplace m(http::DefaultClient(), SystemClock());
  return m;
}

}  // namespace qb::skills
