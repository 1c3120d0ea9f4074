/*
 * Runs the team server's command line inside the test process and checks its exit code and both
 * output streams. Cli passes the arguments to RunCli with string streams in place of the terminal.
 * One test covers help and usage mistakes, the other takes a small folder through init,
 * publish-dir and list on a real SQLite file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "teamserver/cli.h"

namespace qb::teamserver {
namespace {

struct CliRun {
  int rc;
  std::string out, err;
};
CliRun Cli(std::vector<std::string> args) {
  std::ostringstream out, err;
  int rc = RunCli(args, out, err);
  return {rc, out.str(), err.str()};
}

// Every command has its own help; usage mistakes exit 2 with that help and
// touch no database.
TEST(CliTest, HelpAndUsageErrors) {
  // The second column is the subcommand, or empty for a command that has none.
  const char* commands[][2] = {{"serve", ""},  {"init", ""},      {"user", "add"},     {"token", "create"},
                               {"token", "revoke"}, {"publish", ""}, {"publish-dir", ""}, {"withdraw", ""},
                               {"list", ""}};
  for (auto& c : commands) {
    std::vector<std::string> args{c[0]};
    std::string name = c[0];
    if (*c[1]) {
      args.push_back(c[1]);
      name += std::string(" ") + c[1];
    }
    args.push_back("--help");
    CliRun r = Cli(args);
    EXPECT_EQ(r.rc, 0) << name;
    // Help needs no --database, goes to the normal output and exits 0, while the mistakes below
    // print to the error stream.
    EXPECT_TRUE(r.out.starts_with("usage: quillbay-team-server " + name)) << name << ": " << r.out;
  }
  EXPECT_TRUE(Cli({"--help"}).out.starts_with("usage: quillbay-team-server [--database DB] COMMAND"));

  // The directory does not exist, so a command that tried to open the database first would fail
  // with some other message than the one wanted.
  const std::string db = "/nonexistent-dir/never.db";
  struct Bad {
    std::vector<std::string> args;
    std::string want;
  } bad[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"publish", "f.md", "--bogus", "x"}, "unknown option --bogus"},
      {{"publish", "f.md", "--path"}, "--path needs a value"},
      {{"withdraw"}, "wrong number of arguments"},
      {{"user", "add", "a@b.c", "d@e.f"}, "wrong number of arguments"},
      {{"serve", "--listen", "127.0.0.1"}, "--listen wants ADDR:PORT"},
  };
  for (auto& b : bad) {
    // The database option belongs to the program as a whole, so it stands before the command.
    std::vector<std::string> args{"--database", db};
    args.insert(args.end(), b.args.begin(), b.args.end());
    CliRun r = Cli(args);
    EXPECT_EQ(r.rc, 2) << b.want;
    EXPECT_NE(r.err.find(b.want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << b.want;
  }
}

// publish-dir takes a folder laid out like a home: tool files are published
// under their path relative to it, other files are listed as skipped; a
// second run changes nothing.
TEST(CliTest, PublishDirPublishesToolFilesOnly) {
  char tmpl[] = "/tmp/qb-cli-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string db = dir + "/team.db";
  // Parent directories are made first, since ofstream does not create them. The unnamed stream
  // closes at the end of its statement, so the text is on disk before the command reads it.
  auto put = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/home/" + rel).parent_path());
    std::ofstream(dir + "/home/" + rel) << text;
  };
  put(".claude/agents/reviewer.md", "review");
  put(".kiro/steering/style.md", "style");
  put("notes/todo.txt", "not a tool file");
  // Publishing needs an organisation, so init comes first. The database lies beside the home
  // folder, not in it, and so is not counted among the skipped files.
  ASSERT_EQ(Cli({"--database", db, "init", "--org", "Acme", "--admin", "a@acme.test"}).rc, 0);
  CliRun first = Cli({"--database", db, "publish-dir", dir + "/home"});
  EXPECT_EQ(first.rc, 0) << first.err;
  EXPECT_NE(first.out.find("published .claude/agents/reviewer.md v1 (claude-code agent)"), std::string::npos);
  EXPECT_NE(first.out.find("published .kiro/steering/style.md v1 (kiro rule)"), std::string::npos);
  EXPECT_NE(first.out.find("skipped notes/todo.txt: path is not a place of any known tool"), std::string::npos);
  // The counts add up to the three files put in the folder: 2 + 0 + 1 + 0.
  EXPECT_NE(first.out.find("2 published, 0 unchanged, 1 skipped, 0 failed"), std::string::npos) << first.out;
  CliRun again = Cli({"--database", db, "publish-dir", dir + "/home"});
  // Unchanged files are counted apart from published ones, while the skipped file is reported
  // again on each run.
  EXPECT_NE(again.out.find("0 published, 2 unchanged, 1 skipped, 0 failed"), std::string::npos) << again.out;
  CliRun list = Cli({"--database", db, "list"});
  // Both files are still at v1, which shows that the second run made no new versions.
  EXPECT_EQ(list.out, "v1\tclaude-code\tagent\t.claude/agents/reviewer.md\nv1\tkiro\trule\t.kiro/steering/style.md\n2 files\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::teamserver
