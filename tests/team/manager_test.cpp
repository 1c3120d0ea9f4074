#include "team/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/fs.h"
#include "fake_team_server.h"
#include "support/temp_home.h"

namespace qb::team {
namespace {

using testing::FakeTeamServer;
using testing::LogCapture;
using qb::testing::TempHome;

class TeamManagerTest : public ::testing::Test {
 protected:
  TeamManagerTest() { manager_ = MakeManager(); }
  ~TeamManagerTest() override { Quiesce(*manager_); }

  std::unique_ptr<TeamManager> MakeManager() {
    TeamManager::Options o;
    o.sync.interval = std::chrono::hours(1);
    return std::make_unique<TeamManager>(app_mu_, [this](const std::string& name, const Json& payload) {
      std::lock_guard<std::mutex> l(events_mu_);
      events_.emplace_back(name, payload);
    }, o);
  }
  // Waits for the background first pass of the current loop.
  static void Quiesce(TeamManager& m) {
    if (auto s = m.current()) {
      s->Stop();
      s->WaitIdle();
    }
  }
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard<std::mutex> l(events_mu_);
    return events_;
  }

  TempHome home_;
  LogCapture logs_;
  FakeTeamServer server_;
  std::mutex app_mu_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, Json>> events_;
  std::unique_ptr<TeamManager> manager_;
};

TEST_F(TeamManagerTest, ConnectStoresStateStartsLoopAndHidesToken) {
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md")}));
  server_.SetFile(".claude/agents/a.md", "team agent");
  auto st = manager_->ConnectTeam(server_.url() + "/", "tok-123");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->org_name, "Ann's Org");
  EXPECT_EQ(st->org_id, "org-1");
  EXPECT_TRUE(st->connected);
  EXPECT_EQ(st->token, "");
  EXPECT_EQ(st->server_url, server_.url() + "/");
  Quiesce(*manager_);

  EXPECT_EQ(server_.Sinces(), std::vector<std::string>{"1970-01-01T00:00:00Z"});
  EXPECT_EQ(ReadFile(home_ / ".claude/agents/a.md").value_or(""), "team agent");
  std::string file = home_ / ".quillbay/team-state.json";
  EXPECT_NE(ReadFile(file).value_or("").find(R"("token": "tok-123")"), std::string::npos);
  struct stat s;
  ASSERT_EQ(::stat(file.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "team-connected");
  EXPECT_EQ(DumpJson(events[0].second), R"({"org":"Ann's Org"})");
  EXPECT_TRUE(LogCapture::Has("team-sync: connected to " + server_.url() + "/ (org: Ann's Org)"));
  for (const auto& line : LogCapture::Take()) EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;

  TeamState got = manager_->GetTeamState();
  EXPECT_EQ(got.token, "");
  EXPECT_TRUE(got.connected);
  EXPECT_FALSE(got.last_sync.IsZero());
  EXPECT_EQ(manager_->GetTeamManagedPaths(), std::vector<std::string>{home_ / ".claude/agents/a.md"});
  EXPECT_TRUE(manager_->IsTeamManaged(home_ / ".claude/agents/a.md"));
  EXPECT_FALSE(manager_->IsTeamManaged(home_ / ".claude/agents/b.md"));
}

TEST_F(TeamManagerTest, OrganisationNameFallsBackToEmail) {
  for (Json name : {Json(nullptr), Json("")}) {
    server_.SetUser(Json{{"email", "bo@example.test"}, {"name", name}, {"org_id", "o2"}});
    auto st = manager_->ConnectTeam(server_.url(), "tok-123");
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->org_name, "bo@example.test");
    Quiesce(*manager_);
  }
}

TEST_F(TeamManagerTest, ConnectFailureChangesNothing) {
  auto st = manager_->ConnectTeam(server_.url(), "wrong");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "connect failed: authentication failed: invalid or expired token");
  server_.SetStatus("/api/v1/auth/me", 403, "not a member");
  st = manager_->ConnectTeam(server_.url(), "tok-123");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "connect failed: API error (403): not a member");
  EXPECT_FALSE(Exists(home_ / ".quillbay/team-state.json"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(manager_->current(), nullptr);
  EXPECT_FALSE(manager_->GetTeamState().connected);
}

TEST_F(TeamManagerTest, SyncNowNeedsAConnection) {
  auto r = manager_->TeamSyncNow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "team sync not running");
  EXPECT_TRUE(manager_->GetTeamManagedPaths().empty());
}

TEST_F(TeamManagerTest, DisconnectKeepsFilesButNotTheConnection) {
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md")}));
  server_.SetFile(".claude/agents/a.md", "team agent");
  ASSERT_TRUE(manager_->ConnectTeam(server_.url(), "tok-123"));
  auto loop = manager_->current();
  ASSERT_TRUE(manager_->TeamSyncNow());
  ASSERT_TRUE(manager_->DisconnectTeam());
  EXPECT_FALSE(loop->running());
  loop->WaitIdle();

  EXPECT_TRUE(Exists(home_ / ".claude/agents/a.md"));
  TeamState raw = LoadState(home_ / ".quillbay");
  EXPECT_FALSE(raw.connected);
  EXPECT_EQ(raw.token, "");
  EXPECT_EQ(raw.server_url, "");
  EXPECT_TRUE(raw.last_sync.IsZero());
  EXPECT_EQ(raw.managed_files.size(), 1u);
  EXPECT_TRUE(manager_->GetTeamManagedPaths().empty());
  EXPECT_FALSE(manager_->IsTeamManaged(home_ / ".claude/agents/a.md"));
  auto again = manager_->TeamSyncNow();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "team sync not running");
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "team-disconnected");
  EXPECT_TRUE(events[1].second.is_null());
  EXPECT_TRUE(LogCapture::Has("team-sync: disconnected"));
}

TEST_F(TeamManagerTest, RestartResumesFromStateFile) {
  ASSERT_TRUE(manager_->ConnectTeam(server_.url(), "tok-123"));
  Quiesce(*manager_);
  TeamState stored = LoadState(home_ / ".quillbay");
  ASSERT_FALSE(stored.last_sync.IsZero());

  auto restarted = MakeManager();
  size_t before = server_.http().request_count();
  restarted->StartTeamSyncIfConnected();
  ASSERT_NE(restarted->current(), nullptr);
  EXPECT_TRUE(LogCapture::Has("team-sync: resumed connection to " + server_.url() + " (Ann's Org)"));
  Quiesce(*restarted);
  auto sinces = server_.Sinces();
  EXPECT_EQ(sinces.back(), FormatSeconds(stored.last_sync));
  EXPECT_EQ(server_.http().request_count(), before + 1);  // no GetMe first
}

TEST_F(TeamManagerTest, NothingToResumeWithoutStoredConnection) {
  manager_->StartTeamSyncIfConnected();
  EXPECT_EQ(manager_->current(), nullptr);
  home_.Write(".quillbay/team-state.json", R"({"connected":true,"server_url":"http://127.0.0.1:1","token":""})");
  manager_->StartTeamSyncIfConnected();
  EXPECT_EQ(manager_->current(), nullptr);
  EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(TeamManagerTest, ReconnectReplacesLoopAndKeepsManagedFiles) {
  server_.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md")}));
  server_.SetFile(".claude/agents/a.md", "team agent");
  ASSERT_TRUE(manager_->ConnectTeam(server_.url(), "tok-123"));
  auto first = manager_->current();
  first->WaitIdle();
  ASSERT_TRUE(manager_->ConnectTeam(server_.url(), "tok-123"));
  EXPECT_FALSE(first->running());
  EXPECT_NE(manager_->current(), first);
  Quiesce(*manager_);
  EXPECT_EQ(LoadState(home_ / ".quillbay").managed_files.size(), 1u);
}

}  // namespace
}  // namespace qb::team
