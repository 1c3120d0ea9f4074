// list, search, validate and show: the page's skill-file methods on an App
// made for the command, over the user's home and settings.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"
#include "core/fs.h"
#include "core/paths.h"
#include "skills/frontmatter.h"
#include "skills/validation.h"

namespace qb::cli {

namespace {

constexpr const char* kListHelp =
    "Usage: quillbay-cli list [--tool ID] [--kind KIND] [--json]\n"
    "\n"
    "The files Quill Bay finds for the known tools: tool, kind, name and path.\n"
    "\n"
    "  --tool ID     only files of this tool (claude-code, cursor, codex, ...)\n"
    "  --kind KIND   only this kind: config, rule, agent, command or skill\n"
    "  --json        the file records (without their content) as JSON\n";

constexpr const char* kSearchHelp =
    "Usage: quillbay-cli search QUERY [--json]\n"
    "\n"
    "Case-insensitive full-text search over the scanned files (at most 100\n"
    "matching lines, newest files first): file, line and the matching line.\n";

constexpr const char* kValidateHelp =
    "Usage: quillbay-cli validate [PATH...] [--format plain|github] [--json]\n"
    "\n"
    "Checks the scanned files, or only the files and folders given (folders are\n"
    "scanned as a project folder is), and prints one line per finding:\n"
    "  path: type: message\n"
    "Exit status 1 when anything is found, 0 when all files pass.\n"
    "\n"
    "  --format github   GitHub Actions annotations instead of plain lines\n"
    "  --json            the findings as an object keyed by path\n"
    "\n"
    "Missing name and description are reported only for Markdown agents,\n"
    "commands and skills; configuration and rule files carry no such fields.\n";

constexpr const char* kShowHelp =
    "Usage: quillbay-cli show PATH [--json]\n"
    "\n"
    "The frontmatter fields and the body of one file in your home directory.\n";

// The values --kind accepts, compared with the "category" field of the records. kListHelp names
// them again, so the two change together.
const std::vector<std::string> kKinds = {"config", "rule", "agent", "command", "skill"};

std::string JoinWords(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : ", ") + w;
  return s;
}

}  // namespace

// Checks the filters first, then scans, filters, sorts and prints. A wrong filter value is a usage
// error with status 2, while a valid one that matches nothing gives an empty listing with status
// 0.
int ListCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {.with_value = {"tool", "kind"}}, "list", kListHelp, exit);
  if (!a) return exit;
  if (!a->positional.empty()) return ctx.Usage("list takes no arguments: " + a->positional[0], "list");
  std::string tool = a->Value("tool"), kind = a->Value("kind");
  // Has() rather than a test for empty text, so "--kind=" is refused instead of listing every
  // kind.
  if (a->Has("kind") && std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
    return ctx.Usage("unknown kind: " + kind + " (one of " + JoinWords(kKinds) + ")", "list");
  if (a->Has("tool")) {
    // The ids come from the App, so a new tool needs no change here and the error can list the
    // valid ones.
    auto tools = ctx.Local("GetKnownTools");
    if (!tools) return ctx.Error(tools.error());
    std::vector<std::string> ids;
    for (const Json& t : *tools) ids.push_back(JsonString(t, "id"));
    if (std::find(ids.begin(), ids.end(), tool) == ids.end())
      return ctx.Usage("unknown tool: " + tool + " (one of " + JoinWords(ids) + ")", "list");
  }

  auto skills = ctx.Local("GetSkills");
  if (!skills) return ctx.Error(skills.error());
  std::vector<Json> picked;
  if (skills->is_array())
    for (Json& s : *skills) {
      if (a->Has("tool") && JsonString(s, "tool") != tool) continue;
      if (a->Has("kind") && JsonString(s, "category") != kind) continue;
      s.erase("id");  // fresh on every scan: noise in a listing
      s.erase("content");
      picked.push_back(std::move(s));
    }
  // The scan comes newest first; a listing reads better by tool and path.
  std::sort(picked.begin(), picked.end(), [](const Json& x, const Json& y) {
    // Path decides only between files of the same tool.
    return std::pair(JsonString(x, "tool"), JsonString(x, "path")) <
           std::pair(JsonString(y, "tool"), JsonString(y, "path"));
  });
  // JSON goes out before the test for no rows, so a script gets [] rather than a message.
  if (ctx.json) {
    ctx.PrintJson(Json(picked));
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& s : picked)
    rows.push_back({JsonString(s, "tool"), JsonString(s, "category"), JsonString(s, "name"),
                    ShortenHome(JsonString(s, "path"), ctx.env.home)});
  if (rows.empty()) {
    // On standard error, so that a pipe reading the table gets nothing.
    ctx.err << "No files found.\n";
    return 0;
  }
  PrintTable(ctx.out, {"TOOL", "KIND", "NAME", "PATH"}, rows, ctx.env.color);
  return 0;
}

int SearchCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {}, "search", kSearchHelp, exit);
  if (!a) return exit;
  // Several unquoted words arrive as several positionals and are refused, not joined into one
  // query.
  if (a->positional.size() != 1 || a->positional[0].empty())
    return ctx.Usage("search takes one non-empty QUERY (quote it when it has spaces)", "search");
  auto found = ctx.Local("SearchSkills", Json::array({a->positional[0]}));
  if (!found) return ctx.Error(found.error());
  // Anything but an array counts as no matches, so the JSON output is an array in every case.
  Json results = found->is_array() ? std::move(*found) : Json::array();
  if (ctx.json) {
    ctx.PrintJson(results);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& r : results)
    rows.push_back({ShortenHome(JsonString(r, "path"), ctx.env.home) + ":" + std::to_string(JsonInt(r, "line")),
                    JsonString(r, "content")});
  if (rows.empty()) ctx.err << "No matches.\n";
  else PrintTable(ctx.out, {}, rows, false);
  return 0;
}

// Adds the folders asked for to the App, validates everything it scans, then cuts the result down
// to the targets. The cut is needed because ValidateSkills is called without paths and a file
// target brings in its whole directory. Without targets nothing is cut.
int ValidateCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {.with_value = {"format"}}, "validate", kValidateHelp, exit);
  if (!a) return exit;
  std::string format = a->Has("format") ? a->Value("format") : "plain";
  if (format != "plain" && format != "github")
    return ctx.Usage("unknown format: " + format + " (plain or github)", "validate");

  // What was asked for: a folder covers everything below it, a file itself.
  struct Target {
    std::string path;
    bool folder;
  };
  std::vector<Target> targets;
  for (const std::string& p : a->positional) {
    auto abs = Abs(p);
    if (!abs) return ctx.Error(abs.error());
    auto st = Stat(*abs);
    // A path that cannot be found ends the run with 2; otherwise a mistyped name in a CI job would
    // pass as having no findings.
    if (!st) return ctx.Error(p + ": no such file or directory");
    bool folder = S_ISDIR(st->st_mode);
    // The absolute path is kept because it is matched as text against the keys of the findings.
    targets.push_back({*abs, folder});
    // The scan takes directories; a file is found in its own.
    if (auto r = ctx.Local("AddDirectory", Json::array({folder ? *abs : Dir(*abs)})); !r) return ctx.Error(r.error());
  }

  auto all = ctx.Local("ValidateSkills");
  if (!all) return ctx.Error(all.error());
  // The JSON answer is rebuilt as a ValidationMap, which ShownWarnings and ToJson work on.
  skills::ValidationMap found;
  if (all->is_object())
    for (auto it = all->begin(); it != all->end(); ++it)
      for (const Json& w : it.value())
        found[it.key()].push_back({JsonString(w, "path"), JsonString(w, "type"), JsonString(w, "message")});
  // Filtered before the exit status is worked out, so a finding that is not shown does not make
  // the run fail.
  found = skills::ShownWarnings(std::move(found));
  if (!targets.empty())
    std::erase_if(found, [&](const auto& entry) {
      return std::none_of(targets.begin(), targets.end(), [&](const Target& t) {
        return entry.first == t.path || (t.folder && HasPrefix(entry.first, t.path == "/" ? "/" : t.path + "/"));
      });
    });

  if (ctx.json) {
    ctx.PrintJson(skills::ToJson(found));
  } else {
    for (const auto& [path, list] : found)
      for (const auto& w : list) {
        // Paths asked for read as given (what a CI annotation needs); the
        // home's own files with "~".
        std::string shown =
            targets.empty() ? ShortenHome(path, ctx.env.home) : DisplayPath(path, ctx.env.cwd, ctx.env.home);
        if (format == "github") ctx.out << GithubAnnotation(shown, w.type, w.message) << '\n';
        else ctx.out << shown << ": " << w.type << ": " << w.message << '\n';
      }
  }
  // The status does not depend on the output form: JSON and annotations also end in 1 on findings.
  return found.empty() ? 0 : 1;
}

// Reads the file through the App, so whatever ReadSkillFile refuses ends in status 2, and splits
// the text into fields and body here.
int ShowCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {}, "show", kShowHelp, exit);
  if (!a) return exit;
  if (a->positional.size() != 1) return ctx.Usage("show takes one PATH", "show");
  auto abs = Abs(a->positional[0]);
  if (!abs) return ctx.Error(abs.error());
  auto file = ctx.Local("ReadSkillFile", Json::array({*abs}));
  if (!file) return ctx.Error(file.error());
  skills::ParsedFrontmatter parsed = skills::ParseFrontmatter(JsonString(*file, "content"));
  if (ctx.json) {
    Json j = Json::object();
    j["path"] = *abs;
    // Set even when there are no fields, so a reader finds an empty object rather than a missing
    // key.
    j["frontmatter"] = Json::object();
    for (const auto& [k, v] : parsed.fields) j["frontmatter"][k] = v;
    j["body"] = parsed.body;
    ctx.PrintJson(j);
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  // The colon is part of the cell, so the values line up after the longest name.
  for (const auto& [k, v] : parsed.fields) rows.push_back({k + ":", v});
  PrintTable(ctx.out, {}, rows, false);
  // The blank line belongs to the fields; a file without any starts straight with its body.
  if (!rows.empty()) ctx.out << '\n';
  ctx.out << parsed.body;
  // Closes an unfinished last line so that the shell prompt starts on its own line; an empty body
  // adds nothing.
  if (!parsed.body.empty() && parsed.body.back() != '\n') ctx.out << '\n';
  return 0;
}

}  // namespace qb::cli
