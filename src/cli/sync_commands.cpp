// sync and team: the device-sync and team methods of the running program,
// reached through its control socket. What only reads stored state (the
// synced set, the team connection) is answered here when nothing runs;
// status, pairing and a team pass need the program itself.
#include <ctime>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"

namespace qb::cli {

namespace {

constexpr const char* kSyncHelp =
    "Usage: quillbay-cli sync COMMAND [--json]\n"
    "\n"
    "Device sync of the running Quill Bay (the window or quillbay-web).\n"
    "\n"
    "  status                this device's IDs, paired and connected devices\n"
    "  peers                 the paired devices\n"
    "  pair PEER_ID NAME     pair with a device by its full peer ID\n"
    "  files                 the synced set (read from disk when nothing runs)\n";

constexpr const char* kTeamHelp =
    "Usage: quillbay-cli team COMMAND [--json]\n"
    "\n"
    "  status   the team connection and its managed files (read from disk\n"
    "           when nothing runs)\n"
    "  sync     a team pass now, in the running Quill Bay\n";

// Used by Running only when the error says that nothing runs; other failures keep their own text.
constexpr const char* kNotRunning =
    "Quill Bay is not running; start it (quillbay, or quillbay-web) and try again";

std::string YesNo(bool b) { return b ? "yes" : "no"; }

// Formats in local time, to the minute. Zero and negative values read as "never", so an unset time
// does not show as a date in 1970.
std::string When(int64_t unix_seconds) {
  if (unix_seconds <= 0) return "never";
  std::time_t t = unix_seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // "2024-01-02 03:04" takes 16 characters and a NUL, so the buffer also has room for a year of
  // more than four digits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The running program's answer, or the exit status when there is none.
std::optional<Json> Running(Context& ctx, const std::string& method, const Json& args, int& exit) {
  auto r = ctx.Running(method, args);
  if (r) return *r;
  // `exit` is written only on this path, so a caller may return it only after getting nullopt. The
  // error is already reported by then.
  exit = ctx.Error(r.error().not_running ? kNotRunning : r.error().text);
  return std::nullopt;
}

int SyncStatus(Context& ctx) {
  int exit = 0;
  auto s = Running(ctx, "GetSyncStatus", Json::array(), exit);
  if (!s) return exit;
  // Comes before the "running" check, so --json prints the whole answer even when device sync is
  // off.
  if (ctx.json) return ctx.PrintJson(*s), 0;
  // The program answered, but its device sync may still be down. That counts as a status and not
  // as a failed command, hence exit status 0.
  if (!JsonBool(*s, "running")) {
    PrintTable(ctx.out, {}, {{"Running", "no (device sync could not start; see the program's log)"}}, false);
    return 0;
  }
  // With an empty header the table is just label and value pairs.
  PrintTable(ctx.out, {},
             {{"Running", "yes"},
              {"Device ID", JsonString(*s, "humanId")},
              {"Peer ID", JsonString(*s, "peerId")},
              {"Paired devices", std::to_string(JsonInt(*s, "totalPeers"))},
              {"Connected", std::to_string(JsonInt(*s, "connectedPeers"))},
              {"Tracked files", std::to_string(JsonInt(*s, "trackedFiles"))}},
             false);
  return 0;
}

int SyncPeers(Context& ctx) {
  int exit = 0;
  auto peers = Running(ctx, "GetPeers", Json::array(), exit);
  if (!peers) return exit;
  // Anything but an array, null for example, becomes an empty list, so --json prints an array in
  // each case. `peers` is moved from here and must not be read afterwards.
  Json list = peers->is_array() ? std::move(*peers) : Json::array();
  if (ctx.json) return ctx.PrintJson(list), 0;
  if (list.empty()) {
    // Goes to the error stream, so a script reading the output sees no rows instead of a sentence.
    ctx.err << "No paired devices.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const Json& p : list)
    rows.push_back({JsonString(p, "name"), JsonString(p, "humanId"), YesNo(JsonBool(p, "connected")),
                    When(JsonInt(p, "lastSeen")), JsonString(p, "id")});
  PrintTable(ctx.out, {"NAME", "DEVICE ID", "CONNECTED", "LAST SEEN", "PEER ID"}, rows, ctx.env.color);
  return 0;
}

int SyncPair(Context& ctx, const std::string& id, const std::string& name) {
  int exit = 0;
  // Only success matters here; the answer itself is dropped. The arguments travel by position, the
  // ID first and then the name.
  if (!Running(ctx, "AddPeerByID", Json::array({id, name}), exit)) return exit;
  if (ctx.json) return ctx.PrintJson(Json{{"peerId", id}, {"name", name}}), 0;
  ctx.out << "Paired with " << name << " (" << id << "); connecting in the background.\n";
  return 0;
}

int SyncFilesList(Context& ctx) {
  auto m = ctx.RunningOrLocal("GetSyncManifest");
  if (!m) return ctx.Error(m.error());
  if (ctx.json) return ctx.PrintJson(*m), 0;
  ctx.out << "Mode: " << JsonString(*m, "mode") << '\n';
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function. A missing key gives null, which fails is_array() and ends in the "No files"
  // message.
  const Json& paths = m->contains("syncedPaths") ? (*m)["syncedPaths"] : Json();
  if (!paths.is_array() || paths.empty()) {
    ctx.out << "No files in the synced set.\n";
    return 0;
  }
  // Entries that are not strings are skipped, since get<std::string>() would throw on them.
  for (const Json& p : paths)
    if (p.is_string()) ctx.out << p.get<std::string>() << '\n';
  return 0;
}

int TeamStatus(Context& ctx) {
  auto s = ctx.RunningOrLocal("GetTeamState");
  if (!s) return ctx.Error(s.error());
  if (ctx.json) return ctx.PrintJson(*s), 0;
  bool connected = JsonBool(*s, "connected");
  std::vector<std::vector<std::string>> rows = {{"Connected", YesNo(connected)}};
  // Server details are added only while connected; otherwise the table is the single row
  // "Connected no".
  if (connected) {
    std::string last = JsonString(*s, "last_sync");
    // Counts the keys of an object; a missing key or another shape counts as 0.
    size_t managed = (*s).contains("managed_files") && (*s)["managed_files"].is_object() ? (*s)["managed_files"].size() : 0;
    rows.push_back({"Server", JsonString(*s, "server_url")});
    rows.push_back({"Organisation", JsonString(*s, "org_name")});
    // rfind with position 0 is a prefix test. A time in year 1, such as "0001-01-01T00:00:00Z",
    // stands for no sync yet and reads "never", as does an empty text.
    rows.push_back({"Last sync", last.rfind("0001-", 0) == 0 || last.empty() ? "never" : last});
    rows.push_back({"Managed files", std::to_string(managed)});
  }
  PrintTable(ctx.out, {}, rows, false);
  return 0;
}

int TeamSync(Context& ctx) {
  int exit = 0;
  // Waits for the program's answer before reporting success; the content of the answer is not
  // used.
  if (!Running(ctx, "TeamSyncNow", Json::array(), exit)) return exit;
  if (ctx.json) return ctx.PrintJson(Json{{"synced", true}}), 0;
  ctx.out << "Team files are up to date.\n";
  return 0;
}

}  // namespace

// Parses the options first, then checks the subcommand and its operand count against a table
// before calling a handler. When CommandArgs gives nothing, `exit` holds the status to return.
int SyncCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {}, "sync", kSyncHelp, exit);
  if (!a) return exit;
  const auto& p = a->positional;
  if (p.empty()) return ctx.Usage("sync needs a command: status, peers, pair or files", "sync");
  const std::string& sub = p[0];
  struct Sub {
    const char* name;
    // Operands after the subcommand, not counting the subcommand itself.
    size_t words;
    const char* usage;
  };
  static constexpr Sub kSubs[] = {
      {"status", 0, "status"}, {"peers", 0, "peers"}, {"files", 0, "files"}, {"pair", 2, "pair PEER_ID NAME"}};
  for (const Sub& s : kSubs) {
    if (sub != s.name) continue;
    // p[0] is the subcommand, hence the + 1: "pair" has 2 operands and needs exactly 3 words.
    if (p.size() != s.words + 1) return ctx.Usage(std::string("usage: quillbay-cli sync ") + s.usage, "sync");
    if (sub == "status") return SyncStatus(ctx);
    if (sub == "peers") return SyncPeers(ctx);
    if (sub == "files") return SyncFilesList(ctx);
    // Reached only for "pair", whose count check guarantees p[1] and p[2]. A new row in kSubs
    // needs its own branch above, or it would run as a pairing and could read past the end of `p`.
    return SyncPair(ctx, p[1], p[2]);
  }
  return ctx.Usage("unknown sync command: " + sub, "sync");
}

// Neither subcommand takes operands, so exactly one word is accepted and no table is needed.
int TeamCommand(Context& ctx, std::span<const std::string> words) {
  int exit = 0;
  auto a = CommandArgs(ctx, words, {}, "team", kTeamHelp, exit);
  if (!a) return exit;
  const auto& p = a->positional;
  if (p.size() != 1) return ctx.Usage("team needs one command: status or sync", "team");
  if (p[0] == "status") return TeamStatus(ctx);
  if (p[0] == "sync") return TeamSync(ctx);
  return ctx.Usage("unknown team command: " + p[0], "team");
}

}  // namespace qb::cli
