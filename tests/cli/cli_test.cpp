// quillbay-cli as users and CI run it: the built program on a fixture home
// and fixture project folders, its output and exit status.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/programs.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/paths.h"

namespace qb::testing {
namespace {

// Runs the real program against a throwaway tree: home_ is the user's home, work_ the current
// directory and run_ the runtime directory that holds the control socket. The expected outputs
// below depend on the exact files written in SetUp, so a file added there changes the list, search
// and validate results.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qbcli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = Join(root_, "home");
    work_ = Join(root_, "work");
    run_ = Join(root_, "run");
    for (const auto& d : {home_, work_, run_}) ASSERT_TRUE(MakeDirs(d, 0700));
    Write(home_, ".claude/agents/reviewer.md", "---\nname: Reviewer\ndescription: Reviews code\n---\nCheck the code review notes.\n");
    // Has a description but no name, which makes it the home's single finding in validate.
    Write(home_, ".claude/commands/deploy.md", "---\ndescription: Deploy\n---\nDeploy it.\n");
    // Neither carries name or description, by design: nothing to report.
    Write(home_, ".claude/CLAUDE.md", "# Home rules\nAlways run the tests.\n");
    Write(home_, ".cursor/rules/style.mdc", "---\ndescription: Style\nglobs: *.ts\n---\nUse two spaces.\n");
    // The block is never closed, so the name and description in it do not count: one mistake gives
    // three findings.
    Write(work_, "broken/.claude/agents/bad.md", "---\nname: bad\ndescription: never closed\nBody.\n");
    Write(work_, "clean/.claude/agents/good.md", "---\nname: good\ndescription: fine\n---\nBody.\n");
    Write(work_, "clean/AGENTS.md", "Build with make.\n");
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Returns void because a failing ASSERT does a plain return from the function it stands in.
  static void Write(const std::string& base, const std::string& rel, const std::string& text) {
    std::string p = Join(base, rel);
    ASSERT_TRUE(MakeDirs(Dir(p), 0755));
    ASSERT_TRUE(WriteFile(p, text, 0644));
  }

  // HOME and XDG_RUNTIME_DIR lead the program into the fixture tree. The web program and the
  // command line are both started with this environment, and so they agree on where the control
  // socket is.
  std::vector<std::string> Env() const {
    return EnvWith({{"HOME", home_}, {"XDG_RUNTIME_DIR", run_}, {"QUILLBAY_SANDBOX", "1"}});
  }

  // args is taken by value so that the program's path can be put in front. The program runs in
  // work_, which is why the tests can name "broken" and "clean" as relative paths.
  RunResult Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), BuiltProgram("quillbay-cli"));
    return RunProgram(args, Env(), work_, root_);
  }

  std::string root_, home_, work_, run_;
};

TEST_F(CliTest, CommandsPrintWhatTheMethodsAnswer) {
  // Relative, as text output repeats the path the way the command line reaches it; the JSON test
  // below expects the full path instead.
  const std::string bad = "broken/.claude/agents/bad.md";
  // Standard output is compared whole. Exit status 0 means done, even for a search without
  // matches; 1 means validate found something; 2 means the command was refused or could not run.
  // Column widths in the list rows follow the widest cell: claude-code makes the first column 11 +
  // 2 = 13 wide, while cursor alone makes it 6 + 2 = 8.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    std::string err;  // a part of standard error; "" when it must be empty
  } cases[] = {
      {{"list"}, 0,
       "TOOL         KIND     NAME      PATH\n"
       "claude-code  config   CLAUDE    ~/.claude/CLAUDE.md\n"
       "claude-code  agent    Reviewer  ~/.claude/agents/reviewer.md\n"
       "claude-code  command  deploy    ~/.claude/commands/deploy.md\n"
       "cursor       rule     style     ~/.cursor/rules/style.mdc\n",
       ""},
      {{"list", "--tool", "cursor"}, 0,
       "TOOL    KIND  NAME   PATH\n"
       "cursor  rule  style  ~/.cursor/rules/style.mdc\n",
       ""},
      {{"list", "--kind=agent"}, 0,
       "TOOL         KIND   NAME      PATH\n"
       "claude-code  agent  Reviewer  ~/.claude/agents/reviewer.md\n",
       ""},
      {{"list", "--tool", "nano"}, 2, "", "unknown tool: nano"},
      {{"list", "--kind", "macro"}, 2, "", "unknown kind: macro"},
      {{"search", "CODE REVIEW"}, 0, "~/.claude/agents/reviewer.md:5  Check the code review notes.\n", ""},
      {{"search", "no such words"}, 0, "", "No matches."},
      {{"search"}, 2, "", "search takes one non-empty QUERY"},
      // The home: the command lacks its name; the configuration and the rule
      // are not expected to have one.
      {{"validate"}, 1, "~/.claude/commands/deploy.md: missing-name: No 'name' field in frontmatter\n", ""},
      {{"validate", "broken"}, 1,
       bad + ": malformed-frontmatter: Frontmatter block is not closed (missing closing ---)\n" +
           bad + ": missing-name: No 'name' field in frontmatter\n" +
           bad + ": missing-description: No 'description' field in frontmatter\n",
       ""},
      {{"validate", "--format", "github", "broken/.claude/agents/bad.md"}, 1,
       "::warning file=" + bad + ",title=malformed-frontmatter::Frontmatter block is not closed (missing closing ---)\n"
       "::warning file=" + bad + ",title=missing-name::No 'name' field in frontmatter\n"
       "::warning file=" + bad + ",title=missing-description::No 'description' field in frontmatter\n",
       ""},
      {{"validate", "clean"}, 0, "", ""},
      {{"validate", "clean/AGENTS.md", "clean"}, 0, "", ""},
      {{"validate", "gone"}, 2, "", "gone: no such file or directory"},
      {{"validate", "--format", "xml", "clean"}, 2, "", "unknown format: xml"},
      {{"show", home_ + "/.claude/agents/reviewer.md"}, 0,
       "description:  Reviews code\n"
       "name:         Reviewer\n"
       "\n"
       "Check the code review notes.\n",
       ""},
      {{"show", work_ + "/clean/AGENTS.md"}, 2, "", "path is outside user home"},
      {{"team", "status"}, 0, "Connected  no\n", ""},
      {{"sync", "pair", "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "Laptop"}, 2, "",
       "Quill Bay is not running"},
      {{"sync", "status"}, 2, "", "Quill Bay is not running"},
      {{"sync", "pair", "only-an-id"}, 2, "", "usage: quillbay-cli sync pair PEER_ID NAME"},
      {{"frobnicate"}, 2, "", "unknown command: frobnicate"},
      {{"list", "--verbose"}, 2, "", "unknown option: --verbose"},
  };
  for (const Case& c : cases) {
    // Joined only for the trace, so that a failure names the command line it came from.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = Cli(c.args);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.out, c.out);
    // An empty string is found in any text, so the case that expects no error output needs its own
    // exact check.
    if (c.err.empty()) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, EveryCommandHasHelp) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"list", "--help"}, {"search", "-h"}, {"validate", "--help"},
                                              {"show", "--help"}, {"sync", "--help"}, {"team", "--help"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Cli(args);
    EXPECT_EQ(r.exit, 0);
    // The top-level help names just the program, while {"search", "-h"} must start with "Usage:
    // quillbay-cli search".
    std::string want = "Usage: quillbay-cli" + (args[0] == "--help" ? std::string() : " " + args[0]);
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
  }
}

TEST_F(CliTest, JsonOutputParsesBackWithFullPaths) {
  // The option stands before the command here and after it further down; both places must work.
  RunResult list = Cli({"--json", "list", "--tool", "claude-code"});
  ASSERT_EQ(list.exit, 0) << list.err;
  Json files = ParseJson(list.out);
  ASSERT_TRUE(files.is_array());
  // The fixture home has one configuration, one agent and one command for this tool, in that
  // order, so index 1 is the agent.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1]["path"], home_ + "/.claude/agents/reviewer.md");
  EXPECT_EQ(files[1]["frontmatter"]["description"], "Reviews code");
  // File bodies are left out of the listing; only the metadata is printed.
  EXPECT_FALSE(files[1].contains("content"));

  RunResult found = Cli({"search", "code review", "--json"});
  ASSERT_EQ(found.exit, 0);
  Json results = ParseJson(found.out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["line"], 5);
  EXPECT_EQ(results[0]["match"], "code review");

  RunResult checked = Cli({"validate", "--json", "broken", "clean"});
  // JSON output does not change the exit status, so a script can still rely on it.
  EXPECT_EQ(checked.exit, 1);
  Json findings = ParseJson(checked.out);
  ASSERT_TRUE(findings.is_object());
  // The result is keyed by full path and holds only files with findings, so the clean folder adds
  // no entry.
  ASSERT_EQ(findings.size(), 1u);
  const Json& bad = findings[work_ + "/broken/.claude/agents/bad.md"];
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0]["type"], "malformed-frontmatter");

  RunResult clean = Cli({"validate", "--json", "clean"});
  EXPECT_EQ(clean.exit, 0);
  // Without findings JSON mode still prints an empty object, where text mode prints nothing.
  EXPECT_EQ(ParseJson(clean.out), Json::object());
}

// quillbay-web on the fixture home serves the control socket; the command
// line reaches its sync node through it, and says so once it is gone.
TEST_F(CliTest, SyncCommandsReachTheRunningProgram) {
  Spawned web = Spawn({BuiltProgram("quillbay-web")}, Env(), work_, "", Join(root_, "web.log"));
  ASSERT_GT(web.pid, 0);
  // The page address comes once the start hook, socket included, is done.
  std::string first;
  // Reads one byte at a time up to the newline. The loop also ends when the program exits early
  // and closes the pipe; the line is then incomplete and the check below fails with the log shown.
  char ch;
  while (::read(web.out_fd, &ch, 1) == 1 && ch != '\n') first += ch;
  ::close(web.out_fd);
  ASSERT_EQ(first.rfind("http://127.0.0.1:", 0), 0u) << ReadFile(Join(root_, "web.log")).value_or("");

  std::string sock = run_ + "/quillbay/control.sock";
  auto st = Stat(sock);
  ASSERT_TRUE(st);
  // The mask drops the file type bits and leaves the permissions. Owner-only modes on both the
  // socket and its directory keep other users from connecting.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(run_ + "/quillbay")->st_mode & 0777, 0700u);

  RunResult status = Cli({"sync", "status", "--json"});
  ASSERT_EQ(status.exit, 0) << status.err;
  Json s = ParseJson(status.out);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["totalPeers"], 0);
  // Kept to check that the text output further down reports the same node as the JSON.
  std::string own_id = s["peerId"];
  EXPECT_EQ(own_id.rfind("12D3KooW", 0), 0u);

  RunResult text = Cli({"sync", "status"});
  EXPECT_EQ(text.exit, 0);
  EXPECT_NE(text.out.find("Peer ID         " + own_id + "\n"), std::string::npos) << text.out;

  const std::string peer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  RunResult pair = Cli({"sync", "pair", peer, "Laptop"});
  EXPECT_EQ(pair.exit, 0) << pair.err;
  // The command answers once the peer is stored and does not wait for a connection, so the test
  // needs no second device.
  EXPECT_EQ(pair.out, "Paired with Laptop (" + peer + "); connecting in the background.\n");
  RunResult peers = Cli({"sync", "peers", "--json"});
  ASSERT_EQ(peers.exit, 0);
  Json list = ParseJson(peers.out);
  // Asked by a separate process, so the peer must have been kept by the running program and not by
  // the command that paired it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], peer);
  EXPECT_EQ(list[0]["name"], "Laptop");

  // The program's own rejection, passed on.
  RunResult invalid = Cli({"sync", "pair", "not-a-peer", "X"});
  EXPECT_EQ(invalid.exit, 2);
  EXPECT_NE(invalid.err.find("invalid peer ID"), std::string::npos) << invalid.err;
  RunResult team = Cli({"team", "sync"});
  EXPECT_EQ(team.exit, 2);
  // This text comes from the running program, so the command did reach it; otherwise the error
  // would say that Quill Bay is not running.
  EXPECT_NE(team.err.find("team sync not running"), std::string::npos) << team.err;

  ASSERT_EQ(::kill(web.pid, SIGTERM), 0);
  int wstatus = 0;
  // Waits for the process to end before looking at the socket; checking right after the signal
  // would race with its shutdown.
  ASSERT_EQ(::waitpid(web.pid, &wstatus, 0), web.pid);
  // WIFEXITED is false for a process killed by the signal itself, so this requires that SIGTERM
  // was handled and led to a normal exit with status 0.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_FALSE(Exists(sock));
  RunResult after = Cli({"sync", "status"});
  EXPECT_EQ(after.exit, 2);
  EXPECT_NE(after.err.find("Quill Bay is not running"), std::string::npos);
}

}  // namespace
}  // namespace qb::testing
