/*
 * Parses the command line, opens the store and runs one command against it. RunCli first picks out
 * the global options, then finds the command in a table and checks the remaining arguments against
 * its entry; the options of serve are validated before the database is opened. Usage errors return
 * 2 and failures at run time return 1, both with a message on the error stream. Apart from init
 * and serve, a command works on the organisation that FindOrg returns.
 */
#include "teamserver/cli.h"

#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <map>
#include <set>

#include "core/fs.h"
#include "core/walk.h"
#include "teamserver/server.h"
#include "teamserver/store.h"
#include "teamserver/team_path.h"

namespace qb::teamserver {

namespace {

constexpr const char* kMainHelp =
    "usage: quillbay-team-server [--database DB] COMMAND [ARGS]\n"
    "\n"
    "Serves instruction files that a team administrator publishes to the\n"
    "members' Quill Bay, and administers them.\n"
    "\n"
    "commands:\n"
    "  serve                   run the HTTP server\n"
    "  init                    create the organisation and its first administrator\n"
    "  user add EMAIL          add a user\n"
    "  token create EMAIL      issue a bearer token (shown once)\n"
    "  token revoke ID         revoke a token\n"
    "  publish FILE --path P   publish one file\n"
    "  publish-dir DIR         publish every tool file of a folder laid out like a home\n"
    "  withdraw PATH           withdraw a published file\n"
    "  list                    list the organisation's files\n"
    "\n"
    "options of every command:\n"
    "  --database DB   an SQLite file (default quillbay-team.db) or a\n"
    "                  postgresql:// connection string\n"
    "  --org NAME      the organisation (needed only when there are several)\n"
    "  --help          help of the command\n";

// One entry of the command table, which drives the parser: an option takes the next argument as
// its value, a flag stands alone, and the number of positionals must match exactly. A name added
// here is accepted at once but has no effect until the command's own code reads it.
struct Command {
  const char* name;
  const char* help;
  std::set<std::string> options;  // options taking a value
  std::set<std::string> flags;    // options without one
  size_t positionals;
};

// The key is the full command, two-word ones joined by one space just as RunCli joins them. The
// static map is built on first use and not changed afterwards, so references to its entries stay
// valid.
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> kCommands = {
      {"serve",
       {"serve",
        "usage: quillbay-team-server serve [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
        "         [--max-connections N] [--max-body BYTES] [--read-timeout SECONDS] [--no-feed-cache]\n"
        "\n"
        "Runs the HTTP server. Listens on 127.0.0.1:8787 unless told otherwise;\n"
        "port 0 picks a free one. The first line on standard output is the\n"
        "server's address. Stops on SIGINT or SIGTERM.\n",
        {"--listen", "--tls-cert", "--tls-key", "--max-connections", "--max-body", "--read-timeout"},
        {"--no-feed-cache", "--quiet"},
        0}},
      {"init",
       {"init",
        "usage: quillbay-team-server init --org NAME --admin EMAIL [--name NAME]\n"
        "\n"
        "Creates the database's schema, the organisation and its first\n"
        "administrator, and prints the administrator's token once.\n",
        {"--admin", "--name"},
        {},
        0}},
      {"user add",
       {"user add",
        "usage: quillbay-team-server user add EMAIL [--name NAME] [--role member|admin] [--provider P]\n"
        "\n"
        "Adds a user to the organisation (role member unless told otherwise).\n",
        {"--name", "--role", "--provider"},
        {},
        1}},
      {"token create",
       {"token create",
        "usage: quillbay-team-server token create EMAIL\n"
        "\n"
        "Issues a bearer token for the user and prints it once, with the id\n"
        "that revokes it. Only its SHA-256 digest is stored.\n",
        {},
        {},
        1}},
      {"token revoke",
       {"token revoke", "usage: quillbay-team-server token revoke ID\n\nRevokes the token with this id.\n", {}, {}, 1}},
      {"publish",
       {"publish",
        "usage: quillbay-team-server publish FILE --path PATH [--tool T] [--category C] [--name N]\n"
        "\n"
        "Publishes the content of FILE at PATH, relative to each member's home\n"
        "(for example .claude/skills/review/SKILL.md). Tool, category and name\n"
        "come from the path unless given. The same content again is no change.\n",
        {"--path", "--tool", "--category", "--name"},
        {},
        1}},
      {"publish-dir",
       {"publish-dir",
        "usage: quillbay-team-server publish-dir DIR\n"
        "\n"
        "Publishes every file under DIR that lies where a tool keeps its files,\n"
        "DIR standing for a member's home (DIR/.claude/agents/x.md becomes\n"
        ".claude/agents/x.md). Other files are listed as skipped.\n",
        {},
        {},
        1}},
      {"withdraw",
       {"withdraw",
        "usage: quillbay-team-server withdraw PATH\n"
        "\n"
        "Withdraws a published file; members' copies are removed on their next pull.\n",
        {},
        {},
        1}},
      {"list",
       {"list", "usage: quillbay-team-server list\n\nLists the organisation's files, withdrawn ones marked.\n", {}, {}, 0}},
  };
  return kCommands;
}

// The arguments left once the global options are taken out. `options` holds only what was given,
// so a missing key means the default applies, and a repeated option keeps its last value.
struct Parsed {
  std::string command;
  std::vector<std::string> positionals;
  std::map<std::string, std::string> options;
  std::set<std::string> flags;
  bool help = false;
};

int Usage(std::ostream& err, const std::string& text, const char* help) {
  err << "quillbay-team-server: " << text << "\n\n" << help;
  return 2;
}

std::string Opt(const Parsed& p, const std::string& name, std::string def = "") {
  auto it = p.options.find(name);
  return it == p.options.end() ? def : it->second;
}

// Keeps an option that was not given apart from one given with an empty value, which Opt with its
// plain default cannot do.
std::optional<std::string> OptionalOpt(const Parsed& p, const std::string& name) {
  auto it = p.options.find(name);
  if (it == p.options.end()) return std::nullopt;
  return it->second;
}

int StoreFailure(std::ostream& err, const StoreError& e) {
  err << "quillbay-team-server: " << e.text << "\n";
  return 1;
}

// Accepts only a whole positive decimal number. from_chars stops at the first character that does
// not fit, so comparing `ptr` with the end rejects "10k", and a number too large for size_t fails
// through `ec`. `out` may have been written even when the result is false ("10k" leaves 10), so it
// counts only after true.
bool ParseSize(const std::string& text, size_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size() && out > 0;
}

std::string Describe(const FileEntry& e) {
  return e.path + " v" + std::to_string(e.version) + " (" + e.tool + " " + e.category + ")";
}

// The serve options, or a usage error's exit status.
std::optional<int> ParseServe(const Parsed& p, ServeOptions& o, std::ostream& err) {
  const char* help = Commands().at("serve").help;
  // Without --listen, `o` keeps the address and port it was constructed with.
  if (auto l = p.options.find("--listen"); l != p.options.end()) {
    if (auto s = ParseListen(l->second, o); !s) return Usage(err, s.error(), help);
  }
  o.tls_cert = Opt(p, "--tls-cert");
  o.tls_key = Opt(p, "--tls-key");
  size_t n = 0;
  if (auto v = OptionalOpt(p, "--max-connections")) {
    if (!ParseSize(*v, n)) return Usage(err, "bad --max-connections", help);
    o.max_connections = n;
  }
  if (auto v = OptionalOpt(p, "--max-body")) {
    if (!ParseSize(*v, n)) return Usage(err, "bad --max-body", help);
    o.max_body_bytes = n;
  }
  if (auto v = OptionalOpt(p, "--read-timeout")) {
    // The upper bound also keeps the cast to int below from losing anything: 3600 is accepted,
    // 3601 is a usage error.
    if (!ParseSize(*v, n) || n > 3600) return Usage(err, "bad --read-timeout", help);
    o.read_timeout_sec = static_cast<int>(n);
  }
  o.cache_feed = !p.flags.contains("--no-feed-cache");
  o.log_requests = !p.flags.contains("--quiet");
  return std::nullopt;
}

int Serve(Store& store, const ServeOptions& o, std::ostream& out, std::ostream& err) {
  // SIGINT and SIGTERM are taken by a waiting thread, which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before the server starts. New threads inherit the signal mask of the thread that
  // creates them, so the server's threads leave these signals alone; one with them unblocked could
  // take SIGTERM with its default action and end the process before Stop runs. sigwait needs them
  // blocked as well.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection that the client has closed would otherwise raise SIGPIPE and end the
  // whole process; ignored, it shows up as a failed write.
  signal(SIGPIPE, SIG_IGN);

  HttpServer server(store, o);
  auto port = server.Start();
  if (!port) {
    err << "quillbay-team-server: " << port.error() << "\n";
    return 1;
  }
  // std::endl flushes, so a program reading the address through a pipe, for instance after asking
  // for port 0, gets it while the server is running.
  out << server.Url() << std::endl;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  server.Wait();
  // Stopped by a signal: the waiter has returned. Anything else: wake it.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter refers to `set` and `server` in this frame, so it must be finished before they are
  // destroyed. Destroying a std::thread that is still joinable would also terminate the program.
  waiter.join();
  return 0;
}

// Publishes file by file and goes on after a failure, so one bad file does not hold back the rest,
// and what was published before it stays published. Each regular file ends up in one of the four
// counts; errors reported by the walk itself are added to `failed`.
int PublishDir(Store& store, const Org& org, const std::string& dir, std::ostream& out, std::ostream& err) {
  int published = 0, unchanged = 0, skipped = 0, failed = 0;
  Walk(dir, [&](const WalkEntry& e) {
    if (e.is_dir || e.rel == ".") return WalkAction::kContinue;
    auto st = e.Lstat();
    // Lstat describes a symbolic link itself rather than its target, so links are passed over like
    // other special files, without a message or a count.
    if (!st || !S_ISREG(st->st_mode)) return WalkAction::kContinue;
    std::string rel(e.rel);
    // A folder laid out like a home can hold many unrelated files, so a refused path counts as
    // skipped and leaves the exit status at 0. The check comes first to avoid reading content that
    // would not be published.
    if (auto info = CheckTeamPath(rel); !info) {
      out << "skipped " << rel << ": " << info.error() << "\n";
      ++skipped;
      return WalkAction::kContinue;
    }
    auto content = e.Read();
    if (!content) {
      err << "quillbay-team-server: " << content.error() << "\n";
      ++failed;
      return WalkAction::kContinue;
    }
    auto r = store.Publish(org.id, PublishInput{rel, std::move(*content), "", "", ""});
    if (!r) {
      err << "quillbay-team-server: " << rel << ": " << r.error().text << "\n";
      ++failed;
    } else {
      out << (r->changed ? "published " : "unchanged ") << Describe(r->entry) << "\n";
      ++(r->changed ? published : unchanged);
    }
    return WalkAction::kContinue;
  }, [&](const std::string& path, const std::string& error) {
    err << "quillbay-team-server: " << path << ": " << error << "\n";
    ++failed;
  });
  out << published << " published, " << unchanged << " unchanged, " << skipped << " skipped, " << failed
      << " failed\n";
  // Only failures decide the status: a run with nothing but unchanged and skipped files succeeds.
  return failed ? 1 : 0;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Global options first, then the command's words, then its own options.
  Parsed p;
  std::string database = "quillbay-team.db";
  std::string org_name;
  std::vector<std::string> rest;
  // Takes --database, --org and --help wherever they stand, so "list --org acme" and "--org acme
  // list" mean the same; the rest keeps its order. This happens before the command is known, so no
  // command can have an option of its own under these names.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--database" || a == "--org") {
      if (i + 1 >= args.size()) return Usage(err, a + " needs a value", kMainHelp);
      (a == "--database" ? database : org_name) = args[++i];
    } else if (a == "--help" || a == "-h") {
      p.help = true;
    } else {
      rest.push_back(a);
    }
  }
  // An option in first place means that no command was named: "--quiet serve" ends here, while
  // "--org acme serve" does not, its option being already removed. Asking for help is a success
  // and prints to `out`; otherwise the same text follows the error message.
  if (rest.empty() || rest[0].starts_with("--")) {
    if (p.help) {
      out << kMainHelp;
      return 0;
    }
    return Usage(err, "no command given", kMainHelp);
  }
  size_t words = 1;
  p.command = rest[0];
  // For "token revoke 7" the command becomes "token revoke" and `words` 2, so argument parsing
  // starts at "7". A lone "user" or "token" stays as it is, has no table entry and is reported as
  // unknown.
  if ((p.command == "user" || p.command == "token") && rest.size() > 1) {
    p.command += " " + rest[1];
    words = 2;
  }
  auto cmd_it = Commands().find(p.command);
  if (cmd_it == Commands().end()) return Usage(err, "unknown command: " + p.command, kMainHelp);
  const Command& cmd = cmd_it->second;
  // Help is answered before the arguments are checked, so "publish --help" works without the FILE
  // that publish requires.
  if (p.help) {
    out << cmd.help;
    return 0;
  }
  for (size_t i = words; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // The next argument is taken as the value whatever it looks like, so a value may itself begin
    // with two dashes.
    if (cmd.options.contains(a)) {
      if (i + 1 >= rest.size()) return Usage(err, a + " needs a value", cmd.help);
      p.options[a] = rest[++i];
    } else if (cmd.flags.contains(a)) {
      p.flags.insert(a);
    } else if (a.starts_with("--")) {
      return Usage(err, "unknown option " + a, cmd.help);
    } else {
      p.positionals.push_back(a);
    }
  }
  if (p.positionals.size() != cmd.positionals)
    return Usage(err, "wrong number of arguments", cmd.help);

  ServeOptions serve_opts;
  if (p.command == "serve") {
    if (auto rc = ParseServe(p, serve_opts, err)) return *rc;
  }
  auto store = Store::Open(database, p.command == "serve" ? 32 : 2);
  if (!store) return StoreFailure(err, store.error());
  // `store` remains the owner and `s` is valid until RunCli returns. That covers serving too,
  // because Serve returns only after the server has ended.
  Store& s = **store;

  // Handled ahead of the FindOrg call below because the organisation is only being created here.
  // The order of the steps is fixed by the ids: the user needs the organisation's and the token
  // needs the user's.
  if (p.command == "init") {
    std::string admin = Opt(p, "--admin");
    if (org_name.empty() || admin.empty()) return Usage(err, "init needs --org and --admin", cmd.help);
    auto org = s.CreateOrg(org_name);
    if (!org) return StoreFailure(err, org.error());
    auto user = s.AddUser(org->id, admin, OptionalOpt(p, "--name"), "admin", std::nullopt);
    if (!user) return StoreFailure(err, user.error());
    auto tok = s.CreateToken(user->id);
    if (!tok) return StoreFailure(err, tok.error());
    out << "organisation: " << org->name << " (" << org->id << ")\n"
        << "admin: " << user->email << "\n"
        << "token id: " << tok->id << "\n"
        << "token: " << tok->token << "\n"
        << "The token is shown only now; keep it.\n";
    return 0;
  }

  // Also ahead of FindOrg, since a server is not tied to one organisation; each request brings its
  // own through its bearer token.
  if (p.command == "serve") return Serve(s, serve_opts, out, err);

  auto org = s.FindOrg(org_name);
  if (!org) return StoreFailure(err, org.error());

  if (p.command == "user add") {
    auto u = s.AddUser(org->id, p.positionals[0], OptionalOpt(p, "--name"), Opt(p, "--role", "member"),
                       OptionalOpt(p, "--provider"));
    if (!u) return StoreFailure(err, u.error());
    out << "user: " << u->email << " (" << u->role << ", " << u->id << ")\n";
    return 0;
  }
  if (p.command == "token create") {
    // The lookup is limited to the chosen organisation; CreateToken sees only the user id and
    // could not tell a user of another one.
    auto u = s.FindUser(org->id, p.positionals[0]);
    if (!u) return StoreFailure(err, u.error());
    auto t = s.CreateToken(u->id);
    if (!t) return StoreFailure(err, t.error());
    out << "token id: " << t->id << "\ntoken: " << t->token << "\nThe token is shown only now; keep it.\n";
    return 0;
  }
  if (p.command == "token revoke") {
    auto r = s.RevokeToken(org->id, p.positionals[0]);
    if (!r) return StoreFailure(err, r.error());
    out << "revoked " << p.positionals[0] << "\n";
    return 0;
  }
  if (p.command == "publish") {
    std::string path = Opt(p, "--path");
    if (path.empty()) return Usage(err, "publish needs --path", cmd.help);
    // FILE is only the source of the content and need not resemble the published path: "publish
    // notes.md --path .claude/agents/x.md" reads notes.md and publishes it under the second name.
    auto content = ReadFile(p.positionals[0]);
    if (!content) {
      err << "quillbay-team-server: " << content.error() << "\n";
      return 1;
    }
    auto r = s.Publish(org->id, PublishInput{path, std::move(*content), Opt(p, "--tool"), Opt(p, "--category"),
                                             Opt(p, "--name")});
    if (!r) return StoreFailure(err, r.error());
    // Unchanged content is a success as well, so a script can repeat the command and still get
    // status 0.
    out << (r->changed ? "published " : "unchanged ") << Describe(r->entry) << "\n";
    return 0;
  }
  if (p.command == "publish-dir") return PublishDir(s, *org, p.positionals[0], out, err);
  if (p.command == "withdraw") {
    auto r = s.Withdraw(org->id, p.positionals[0]);
    if (!r) return StoreFailure(err, r.error());
    out << "withdrew " << Describe(*r) << "\n";
    return 0;
  }
  // list
  auto files = s.Files(org->id, true);
  // The list command needs no test of its name: the table admitted only known commands, and the
  // others have returned by now. A command added to the table without a branch above would end up
  // here and print the list.
  if (!files) return StoreFailure(err, files.error());
  for (const auto& e : *files)
    out << "v" << e.version << "\t" << e.tool << "\t" << e.category << "\t" << e.path
        << (e.deleted ? "\t(withdrawn)" : "") << "\n";
  // Withdrawn files are part of this count, as they are of the lines above.
  out << files->size() << " files\n";
  return 0;
}

}  // namespace qb::teamserver
