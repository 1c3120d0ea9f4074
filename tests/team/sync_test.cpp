/*
 * Runs real TeamSync passes against a fake team server and a temporary home, then checks the files
 * on disk, the saved state, the log and the requests the server saw. The fixture saves a connected
 * state first, and Make builds a TeamSync over the same home with a fixed clock. A pass asks for
 * changes since the saved last_sync, refuses or accepts each path, pulls or removes the file, and
 * saves what it now manages. Most tests drive passes by hand through SyncNow; the loop tests use
 * Start, Stop and WaitIdle.
 */
#include "team/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/fs.h"
#include "fake_team_server.h"
#include "support/temp_home.h"

namespace qb::team {
namespace {

using testing::FakeTeamServer;
using testing::LogCapture;
using qb::testing::TempHome;

// The fraction must survive saving and loading, since tests compare last_sync with kNow exactly.
// In the next request it is cut off: the server is asked from 09:30:05Z, slightly before kNow, so
// no change falls between two passes.
const Time kNow = Time::FromUnix(1741944605, 123456700);

// Polls `done` until it holds; a generous bound only guards against hangs.
template <class F>
bool Eventually(F done) {
  // At most 1000 sleeps of 10 ms, about ten seconds, and one last check after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class TeamSyncTest : public ::testing::Test {
 protected:
  // client_ is built from server_.url(), so server_ must stay declared before client_ below.
  TeamSyncTest() : client_(std::make_shared<const Client>(server_.url(), "tok-123")) {
    TeamState s;
    // The saved URL ends in a slash while the client's does not, and passes are expected to work
    // with the two differing like this.
    s.server_url = server_.url() + "/";
    s.token = "tok-123";
    s.connected = true;
    EXPECT_TRUE(SaveState(home_ / ".quillbay", s));
  }

  // The default interval of an hour keeps periodic ticks out of tests that do not ask for them.
  std::unique_ptr<TeamSync> Make(std::chrono::milliseconds interval = std::chrono::hours(1)) {
    SyncOptions o;
    o.interval = interval;
    o.now = [] { return kNow; };
    return std::make_unique<TeamSync>(client_, home_ / ".quillbay", home_.path(), o);
  }
  // Loads from disk on each call, so assertions see what a pass has saved and not what it holds in
  // memory.
  TeamState State() { return LoadState(home_ / ".quillbay"); }

  TempHome home_;
  LogCapture logs_;
  FakeTeamServer server_;
  std::shared_ptr<const Client> client_;
};

TEST_F(TeamSyncTest, FirstPassWritesFilesFromEpoch) {
  // The second change starts with a slash but its file is served without one. Both must land under
  // home, while managed_files keeps the path exactly as the feed spelled it.
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/skills/review/SKILL.md", 3),
                                  FakeTeamServer::Change("/.cursor/rules/style.mdc", 2)}));
  server_.SetFile(".claude/skills/review/SKILL.md", "# review");
  server_.SetFile(".cursor/rules/style.mdc", "style");
  auto sync = Make();
  ASSERT_TRUE(sync->SyncNow());
  // A state that has never synced has a zero last_sync, which goes out as the Unix epoch and so
  // asks for the whole history.
  EXPECT_EQ(server_.Sinces(), std::vector<std::string>{"1970-01-01T00:00:00Z"});
  EXPECT_EQ(ReadFile(home_ / ".claude/skills/review/SKILL.md").value_or(""), "# review");
  EXPECT_EQ(ReadFile(home_ / ".cursor/rules/style.mdc").value_or(""), "style");
  TeamState s = State();
  EXPECT_TRUE(s.last_sync == kNow);
  ASSERT_EQ(s.managed_files.size(), 2u);
  EXPECT_EQ(s.managed_files[".claude/skills/review/SKILL.md"], (ManagedFile{".claude/skills/review/SKILL.md", "abc", 3, "claude-code"}));
  EXPECT_TRUE(s.managed_files.count("/.cursor/rules/style.mdc"));
  EXPECT_TRUE(LogCapture::Has("team-sync: synced .claude/skills/review/SKILL.md (v3)"));

  // The next pass asks from the end of this one.
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_EQ(server_.Sinces().back(), "2025-03-14T09:30:05Z");
}

TEST_F(TeamSyncTest, UnsafeAndOutOfPlacePathsAreSkipped) {
  // The outside directory is a sibling whose name begins with home's full path, so a bare string
  // prefix test would wrongly count it as inside home.
  std::string outside = home_.path() + "-outside";
  std::filesystem::create_directories(outside);
  // With .claude linked to the outside directory, .claude/agents/x.md looks fine as text and
  // leaves home only once the link is followed.
  ASSERT_EQ(::symlink(outside.c_str(), (home_ / ".claude").c_str()), 0);
  const char* paths[] = {"../outside.txt", ".bashrc", ".quillbay/team-state.json", ".claude/agents/x.md",
                         ".ssh/authorized_keys"};
  Json changes = Json::array();
  for (const char* p : paths) {
    changes.push_back(FakeTeamServer::Change(p));
    server_.SetFile(p, "evil");
  }
  server_.SetChanges(changes);
  auto sync = Make();
  // A refused path is logged and skipped; it does not make the pass fail.
  ASSERT_TRUE(sync->SyncNow());
  // No pull at all means the paths are judged before any content is requested.
  EXPECT_TRUE(server_.Pulls().empty());
  EXPECT_TRUE(LogCapture::Has(
      R"(team-sync: skipping ../outside.txt: path traversal rejected: "../outside.txt" resolves outside home)"));
  EXPECT_TRUE(LogCapture::Has(R"(team-sync: skipping .bashrc: ".bashrc" is not a tool file or inside a tool directory)"));
  EXPECT_TRUE(LogCapture::Has("team-sync: skipping .quillbay/team-state.json: "));
  EXPECT_TRUE(LogCapture::Has(
      R"(team-sync: skipping .claude/agents/x.md: ".claude/agents/x.md" leads outside home through a symbolic link)"));
  EXPECT_FALSE(Exists(home_.path() + "/../outside.txt"));
  EXPECT_FALSE(Exists(outside + "/agents/x.md"));
  EXPECT_FALSE(Exists(home_ / ".bashrc"));
  EXPECT_TRUE(State().managed_files.empty());
  EXPECT_TRUE(State().connected);
  std::filesystem::remove_all(outside);
}

TEST_F(TeamSyncTest, ResolveLocalPath) {
  auto sync = Make();
  // A leading slash means home, not the file system root.
  EXPECT_EQ(sync->ResolveLocalPath("/.claude/a.md").value_or(""), home_ / ".claude/a.md");
  EXPECT_EQ(sync->ResolveLocalPath("a/../b.md").value_or(""), home_ / "b.md");
  // The fallback "x" tells a failure apart from the right answer, which is home itself.
  EXPECT_EQ(sync->ResolveLocalPath("").value_or("x"), home_.path());
  // One step down and two up ends one level above home. The line break must come back in the error
  // as a backslash and an n, which keeps the message on one line.
  auto bad = sync->ResolveLocalPath("a/../../x\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), R"(path traversal rejected: "a/../../x\n" resolves outside home)");
}

TEST_F(TeamSyncTest, WithdrawalsRemoveOnlyManagedFiles) {
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md"),
                                  FakeTeamServer::Change(".claude/agents/b.md")}));
  server_.SetFile(".claude/agents/a.md", "a");
  server_.SetFile(".claude/agents/b.md", "b");
  auto sync = Make();
  ASSERT_TRUE(sync->SyncNow());
  // b.md is still recorded as managed but is already gone from disk. Its withdrawal must count as
  // done, with the record dropped and no failure logged.
  ASSERT_EQ(::unlink((home_ / ".claude/agents/b.md").c_str()), 0);
  // mine.md sits in a team directory but was never delivered, so there is no record of it and the
  // withdrawal below must leave it alone.
  std::string mine = home_.Write(".claude/agents/mine.md", "user's own");

  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md", 2, true),
                                  FakeTeamServer::Change(".claude/agents/b.md", 2, true),
                                  FakeTeamServer::Change(".claude/agents/mine.md", 2, true)}));
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_FALSE(Exists(home_ / ".claude/agents/a.md"));
  EXPECT_EQ(ReadFile(mine).value_or(""), "user's own");
  EXPECT_TRUE(State().managed_files.empty());
  EXPECT_TRUE(LogCapture::Has("team-sync: removed .claude/agents/a.md"));
  EXPECT_TRUE(LogCapture::Has("team-sync: removed .claude/agents/b.md"));
  EXPECT_FALSE(LogCapture::Has("team-sync: removed .claude/agents/mine.md"));
  EXPECT_FALSE(LogCapture::Has("failed to remove"));
}

TEST_F(TeamSyncTest, WithdrawalNeverRemovesThroughALinkOutOfHome) {
  server_.SetChanges(Json::array({FakeTeamServer::Change(".kiro/steering/a.md")}));
  server_.SetFile(".kiro/steering/a.md", "a");
  auto sync = Make();
  // This pass makes a.md a managed file in a real directory. Only then is the directory swapped
  // for a link, so the record alone would allow the removal and the link check has to stop it.
  ASSERT_TRUE(sync->SyncNow());
  std::string outside = home_.path() + "-elsewhere";
  std::filesystem::create_directories(outside);
  // It has the same name as the managed file, so a removal that followed the link would hit
  // exactly this one.
  std::string victim = outside + "/a.md";
  ASSERT_TRUE(WriteFile(victim, "not the team's", 0644));
  std::filesystem::remove_all(home_ / ".kiro/steering");
  ASSERT_EQ(::symlink(outside.c_str(), (home_ / ".kiro/steering").c_str()), 0);

  server_.SetChanges(Json::array({FakeTeamServer::Change(".kiro/steering/a.md", 2, true)}));
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_EQ(ReadFile(victim).value_or(""), "not the team's");
  EXPECT_TRUE(LogCapture::Has("team-sync: skipping .kiro/steering/a.md: "));
  std::filesystem::remove_all(outside);
}

TEST_F(TeamSyncTest, FailedPullIsSkippedAndPassStillAdvances) {
  // missing.md is in the feed but has no content on the server, so its pull gets a 404.
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/missing.md"),
                                  FakeTeamServer::Change(".claude/agents/ok.md")}));
  server_.SetFile(".claude/agents/ok.md", "ok");
  auto sync = Make();
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_TRUE(LogCapture::Has("team-sync: failed to pull .claude/agents/missing.md: API error (404): no such file"));
  TeamState s = State();
  // last_sync moves on despite the failed pull, so the next request starts from kNow and not from
  // the epoch.
  EXPECT_TRUE(s.last_sync == kNow);
  EXPECT_EQ(s.managed_files.size(), 1u);
  EXPECT_TRUE(s.managed_files.count(".claude/agents/ok.md"));
}

TEST_F(TeamSyncTest, UserFileAtDeliveredPathIsKept) {
  std::string mine = home_.Write(".claude/commands/deploy.md", "my deploy notes");
  // The text equals the team's version, so replacing it loses nothing and no copy is expected: two
  // existing files, but one entry in the trash.
  home_.Write(".claude/commands/same.md", "team text");
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/commands/deploy.md"),
                                  FakeTeamServer::Change(".claude/commands/same.md")}));
  server_.SetFile(".claude/commands/deploy.md", "team deploy");
  server_.SetFile(".claude/commands/same.md", "team text");
  auto sync = Make();
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_EQ(ReadFile(mine).value_or(""), "team deploy");
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(home_ / ".quillbay/trash")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with("-deploy.md")) << kept[0];
  EXPECT_EQ(ReadFile(kept[0]).value_or(""), "my deploy notes");
  EXPECT_TRUE(LogCapture::Has("team-sync: kept existing " + mine + " as " + kept[0]));

  // Once managed, later deliveries replace it without another copy.
  server_.SetFile(".claude/commands/deploy.md", "team deploy v2");
  // The feed still lists both files, so this pass pulls them again. deploy.md now has a record,
  // which marks the old text as the team's own and not the user's.
  ASSERT_TRUE(sync->SyncNow());
  EXPECT_EQ(ReadFile(mine).value_or(""), "team deploy v2");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".quillbay/trash"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TeamSyncTest, FeedFailureChangesNothing) {
  server_.SetStatus("/api/v1/sync/changes", 401, "expired");
  auto sync = Make();
  auto r = sync->SyncNow();
  ASSERT_FALSE(r);
  // The 401 is turned into a fixed message; the server's own text "expired" does not show up in
  // it.
  EXPECT_EQ(r.error(), "authentication failed: invalid or expired token");
  TeamState s = State();
  // last_sync stays zero, so the next pass asks for the same range again and misses nothing.
  EXPECT_TRUE(s.last_sync.IsZero());
  EXPECT_TRUE(s.connected);
}

TEST_F(TeamSyncTest, ConcurrentPassesLoseNoManagedFile) {
  // Each pass is told of one new file; overlapping passes would drop some.
  for (int i = 0; i < 6; ++i) server_.SetFile(".claude/agents/f" + std::to_string(i) + ".md", "x");
  // Each request gets its own n, 0 to 5, matching the files f0 to f5. If two passes loaded the
  // same state and each saved its own addition, the later save would erase the earlier one and
  // fewer than six records would remain.
  server_.SetChangesFn([](int n) {
    return Json::array({FakeTeamServer::Change(".claude/agents/f" + std::to_string(n) + ".md")});
  });
  auto sync = Make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { EXPECT_TRUE(sync->SyncNow()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(State().managed_files.size(), 6u);
}

TEST_F(TeamSyncTest, LoopRunsFirstPassThenEveryIntervalUntilStopped) {
  auto sync = Make(std::chrono::milliseconds(20));
  sync->Start();
  EXPECT_TRUE(sync->running());
  // Three requests mean the first pass and at least two ticks.
  ASSERT_TRUE(Eventually([&] { return server_.Sinces().size() >= 3; }));
  sync->Stop();
  EXPECT_FALSE(sync->running());
  // Stop can return while a pass is still under way. Waiting here lets it finish, so the count
  // taken next can no longer grow.
  sync->WaitIdle();
  size_t after = server_.Sinces().size();
  sync->Start();  // a stopped loop stays stopped
  EXPECT_FALSE(sync->running());
  sync->WaitIdle();
  EXPECT_EQ(server_.Sinces().size(), after);
}

TEST_F(TeamSyncTest, FirstTickComesOneIntervalAfterStart) {
  server_.SetStatus("/api/v1/sync/changes", 500, "down");
  auto sync = Make(std::chrono::hours(1));
  sync->Start();
  ASSERT_TRUE(Eventually([] { return LogCapture::Has("team-sync: initial sync error: API error (500): down"); }));
  sync->Stop();
  sync->WaitIdle();
  // One request shows that the failed first pass was not retried at once and that no tick came
  // straight after Start.
  EXPECT_EQ(server_.http().request_count(), 1u);
  EXPECT_FALSE(LogCapture::Has("periodic sync error"));
}

// The false cases mark the edges: agentsx merely begins like agents, and CLAUDE.md, accepted
// inside a project, is refused under .quillbay.
TEST(TeamPlaces, ManagedPlaceRules) {
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {
      {".claude/agents/a.md", true},  {".claude/skills/x/helper.py", true}, {".cursor/rules/a.txt", true},
      {"proj/CLAUDE.md", true},       {".gemini/settings.json", true},       {".claude.json", true},
      {".bashrc", false},             {".ssh/authorized_keys", false},       {".quillbay/settings.json", false},
      {".quillbay/CLAUDE.md", false}, {".claude/agentsx/a.md", false},       {".config/autostart/x.desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsManagedPlace("/h", std::string("/h/") + c.rel), c.want) << c.rel;
}

}  // namespace
}  // namespace qb::team
