/*
 * Turns the command line into one call of a command function and hands back its exit status.
 * Leading options come first and either set up the run or end it; the first word without a dash
 * picks the entry in kCommands, and the words after it go to that command unparsed. One Context
 * lives for the whole call and carries the streams, the --json choice and the App made on demand.
 */
#include "cli/cli.h"

#include <span>
#include <string_view>

namespace qb::cli {

namespace {

constexpr const char* kHelp =
    "Usage: quillbay-cli [--json] COMMAND [ARGS...]\n"
    "\n"
    "Quill Bay from a shell or a CI job: the same files, search, checks and sync\n"
    "as the window.\n"
    "\n"
    "Commands:\n"
    "  list [--tool ID] [--kind KIND]   the files Quill Bay finds\n"
    "  search QUERY                     full-text search over those files\n"
    "  validate [PATH...]               check files; exit 1 on findings\n"
    "  show PATH                        frontmatter and body of one file\n"
    "  sync status|peers|pair|files     device sync of the running program\n"
    "  team status|sync                 team sync\n"
    "\n"
    "Options:\n"
    "  --json      machine-readable output (paths in full)\n"
    "  --help      this text, or a command's with COMMAND --help\n"
    "  --version   the program's version\n"
    "\n"
    "Exit status: 0 ok, 1 findings, 2 a usage or runtime error.\n";

struct Entry {
  std::string_view name;
  Command run;
};
// Names are matched exactly. A command added here also needs its line in kHelp, which is written
// by hand.
constexpr Entry kCommands[] = {{"list", ListCommand},         {"search", SearchCommand}, {"validate", ValidateCommand},
                               {"show", ShowCommand},         {"sync", SyncCommand},     {"team", TeamCommand}};

}  // namespace

int RunCli(const std::vector<std::string>& words, std::ostream& out, std::ostream& err, const Env& env) {
  Context ctx(out, err, env);
  size_t i = 0;
  // Options before the command apply to it.
  for (; i < words.size() && words[i].rfind("-", 0) == 0; ++i) {
    const std::string& w = words[i];
    if (w == "--json") {
      ctx.json = true;
    } else if (w == "--help" || w == "-h") {
      out << kHelp;
      return 0;
    } else if (w == "--version") {
      auto v = ctx.Local("GetVersion");
      if (!v) return ctx.Error(v.error());
      out << "quillbay-cli " << (v->is_string() ? v->get<std::string>() : std::string()) << '\n';
      return 0;
    } else {
      return ctx.Usage("unknown option: " + w, "");
    }
  }
  // Without a command the help goes to standard error with status 2, unlike --help, which prints
  // it on standard output with 0.
  if (i == words.size()) {
    err << kHelp;
    return 2;
  }
  // i is a valid index here, so the start is at most words.end() and a command without arguments
  // gets an empty span.
  std::span<const std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  for (const Entry& e : kCommands)
    if (words[i] == e.name) return e.run(ctx, rest);
  return ctx.Usage("unknown command: " + words[i], "");
}

}  // namespace qb::cli
