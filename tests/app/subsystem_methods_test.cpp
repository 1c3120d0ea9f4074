// Marketplace, team and device-sync methods through the App's full table,
// with the App started as the window starts it (sandboxed: loopback only).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/method_table.h"
#include "core/log.h"
#include "support/recording_shell.h"
#include "support/silent_listener.h"
#include "support/temp_home.h"

namespace qb::app {
namespace {

// Each test gets its own home, shell, app and table. Declaration order matters: members are
// destroyed in reverse, so the table goes before the app its methods were bound to, and the shell
// and home outlive the app that was started with them.
class SubsystemMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    BindAll(app, table);
    app.Startup(&shell);
  }
  // gtest runs this even when an ASSERT has ended the test body early, so the app is shut down on
  // each path.
  void TearDown() override { app.Shutdown(); }

  // args is the positional argument list, so a method that takes one list needs that list wrapped
  // in a second array. A rejection comes back as a false Result with its text in error(), not as
  // an exception.
  Result<Json> Call(const std::string& m, Json args = Json::array()) { return table.Call(m, args); }

  qb::testing::TempHome home;
  qb::testing::RecordingShell shell;
  App app;
  MethodTable table;
};

TEST_F(SubsystemMethods, MarketplaceSourcesAndSandboxedBrowse) {
  Json sources = Call("GetMarketplaceSources").value();
  // ASSERT, since the next line indexes into the list.
  ASSERT_EQ(sources.size(), 6u);
  EXPECT_EQ(sources[0]["id"], "awesome-cursorrules");
  auto r = Call("BrowseMarketplace", Json::array({"no-such-source"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown source: no-such-source");
  EXPECT_TRUE(Call("GetMCPConfigs").value().is_array());
  EXPECT_TRUE(Call("GetPlugins").value().is_array());
}

TEST_F(SubsystemMethods, TeamWithoutAConnection) {
  Json state = Call("GetTeamState").value();
  EXPECT_EQ(state["connected"], false);
  EXPECT_EQ(state["token"], "");
  // With no team the answer is an empty list, not null.
  EXPECT_EQ(Call("GetTeamManagedPaths").value(), Json::array());
  EXPECT_EQ(Call("IsTeamManaged", Json::array({home / "x.md"})).value(), false);
  // This tests the Result itself: the call must be rejected, not merely answer false.
  EXPECT_FALSE(Call("TeamSyncNow"));
}

TEST_F(SubsystemMethods, SyncRunsWithAnIdentityAndAnswersItsMethods) {
  Json status = Call("GetSyncStatus").value();
  ASSERT_EQ(status["running"], true);
  std::string id = Call("GetFullPeerID").value().get<std::string>();
  EXPECT_EQ(status["peerId"], id);
  // rfind with position 0 can match only at the start, so this is a prefix test. libp2p peer IDs
  // made from Ed25519 keys begin this way in base58.
  EXPECT_EQ(id.rfind("12D3KooW", 0), 0u) << id;
  EXPECT_EQ(Call("GetDeviceID").value(), status["humanId"]);
  EXPECT_EQ(Call("GetPeers").value(), Json::array());
  EXPECT_EQ(Call("GetSyncConflicts").value(), Json::array());

  auto bad = Call("AddPeerByID", Json::array({"not-a-peer", "Laptop"}));
  ASSERT_FALSE(bad);
  // Only the prefix is compared; the text after it is detail, shown if the check fails.
  EXPECT_EQ(bad.error().rfind("invalid peer ID: ", 0), 0u) << bad.error();
  // A rejected ID must not leave a half-added peer behind.
  EXPECT_EQ(Call("GetPeers").value(), Json::array());

  auto none = Call("ResolveSyncConflict", Json::array({"~/.claude/CLAUDE.md", "keep-local"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no conflict found for path: ~/.claude/CLAUDE.md");

  // The outer array is the argument list and the inner one is the method's single argument, a list
  // of paths.
  ASSERT_TRUE(Call("AddToSyncManifest", Json::array({Json::array({"~/.claude/CLAUDE.md"})})));
  Json manifest = Call("GetSyncManifest").value();
  // The path is kept as given, with its ~ not expanded.
  EXPECT_EQ(manifest["syncedPaths"], Json::array({"~/.claude/CLAUDE.md"}));
}

TEST_F(SubsystemMethods, RelaySettingIsValidatedAndKeptByOtherSaves) {
  // The app's own peer ID serves as the relay's, which gives the address a well-formed last part
  // without another fixed key.
  const std::string relay = "/ip4/10.0.0.1/tcp/4001/p2p/" + Call("GetFullPeerID").value().get<std::string>();
  Json initial = Call("GetSyncRelays").value();
  EXPECT_EQ(initial["relays"], Json::array());
  EXPECT_EQ(initial["learn"], true);
  EXPECT_EQ(initial["sandbox"], true);

  // The second argument is the learn flag: sending false here turns off the default of true
  // checked above.
  ASSERT_TRUE(Call("SaveSyncRelays", Json::array({Json::array({relay}), false})));
  // A bad address anywhere in the list stores nothing.
  auto bad = Call("SaveSyncRelays", Json::array({Json::array({relay, "/ip4/10.0.0.2/tcp/1"}), true}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("/ip4/10.0.0.2/tcp/1 must end in /p2p/<peer id>"), std::string::npos) << bad.error();
  Json stored = Call("GetSyncRelays").value();
  EXPECT_EQ(stored["relays"], Json::array({relay}));
  // The rejected call carried true, so a stored false shows that the flag was dropped together
  // with the list.
  EXPECT_EQ(stored["learn"], false);

  // The page's save of the other settings, from a copy read before, keeps them.
  Json page = Call("GetSettings").value();
  page["theme"] = "light";
  // The page's copy tries to clear the relay list. If SaveSettings took the relay fields as sent,
  // the list checked below would be empty.
  page["relays"] = Json::array();
  page["onlyNamedRelays"] = false;
  ASSERT_TRUE(Call("SaveSettings", Json::array({page})));
  EXPECT_EQ(Call("GetSettings").value()["theme"], "light");
  EXPECT_EQ(Call("GetSyncRelays").value()["relays"], Json::array({relay}));
  EXPECT_EQ(Call("GetSyncRelays").value()["learn"], false);
}

// The fixture is not used because the damaged key and the manifest must be on disk before Startup
// reads them.
TEST(SyncWithoutNode, CorruptIdentityLeavesSyncOff) {
  qb::testing::TempHome home;
  home.Write(".quillbay/identity.key", "not a key");
  home.Write(".quillbay/sync-manifest.json", R"({"mode":"selective","syncedPaths":["~/.claude/CLAUDE.md"]})");
  qb::testing::RecordingShell shell;
  App app;
  MethodTable table;
  BindAll(app, table);
  app.Startup(&shell);
  // Comparing the whole text also proves that no other key is reported while sync is off.
  EXPECT_EQ(DumpJson(table.Call("GetSyncStatus", Json::array()).value()), R"({"running":false})");
  EXPECT_EQ(table.Call("GetSyncConflicts", Json::array()).value(), Json::array());
  // Null here, while a running node without peers answers with an empty array.
  EXPECT_TRUE(table.Call("GetPeers", Json::array()).value().is_null());
  EXPECT_EQ(table.Call("GetDeviceID", Json::array()).value(), "");
  EXPECT_EQ(table.Call("GetSyncManifest", Json::array()).value()["syncedPaths"], Json::array({"~/.claude/CLAUDE.md"}));
  // The ID has the right form, so the rejection is about the missing node and not about the ID.
  auto r = table.Call("AddPeerByID", Json::array({"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sync not running");
  // The undecodable key file is never replaced.
  EXPECT_EQ(ReadFile(home / ".quillbay/identity.key").value(), "not a key");
  app.Shutdown();
}

// Guards g_log, because dial failures are logged after Startup has returned, while the test is
// reading the lines.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void CaptureLog(std::string_view line) {
  std::lock_guard g(g_log_mu);
  g_log.emplace_back(line);
}
// Takes g_log_mu itself, so calling it with the lock held would deadlock.
bool Logged(std::string_view needle) {
  std::lock_guard g(g_log_mu);
  for (const auto& l : g_log)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}
// Polls for up to 3000 rounds of 10 ms, about 30 seconds. The last call looks once more, so a line
// logged during the final sleep still counts.
bool EventuallyLogged(std::string_view needle) {
  for (int i = 0; i < 3000 && !Logged(needle); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Logged(needle);
}

// The start hook does local work only: with the bootstrap peer and the team
// server both taking connections and never answering, it returns with sync
// and team state in place, and the failures are logged once they happen.
TEST(StartWithHangingServers, StartHookReturnsWithLocalStateAndTheNetworkFailsLater) {
  qb::testing::TempHome home;
  qb::testing::SilentListener boot, server;
  ASSERT_TRUE(boot.port() && server.port());
  const std::string boot_id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  const std::string url = fmt::format("http://127.0.0.1:{}", server.port());
  home.Write(".quillbay/sync-manifest.json", R"({"mode":"selective","syncedPaths":["~/.claude/CLAUDE.md"]})");
  // fmt turns each doubled brace into a single one, so {{}} is written as an empty object and only
  // the lone {} takes the URL.
  home.Write(".quillbay/team-state.json",
             fmt::format(R"({{"server_url":"{}","token":"t","org_name":"Org","org_id":"o","connected":true,)"
                         R"("last_sync":"0001-01-01T00:00:00Z","managed_files":{{}}}})",
                         url));
  // Must be set before Startup, which begins the dial.
  setenv("QUILLBAY_BOOTSTRAP", fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", boot.port(), boot_id).c_str(), 1);
  {
    // The inner block frees the lock before Startup, whose log lines take the same mutex in
    // CaptureLog.
    std::lock_guard g(g_log_mu);
    g_log.clear();
  }
  SetLogSink(&CaptureLog);
  qb::testing::RecordingShell shell;
  App app;
  MethodTable table;
  BindAll(app, table);
  app.Startup(&shell);

  // Neither dial has been answered or failed, yet local state is all there.
  EXPECT_FALSE(Logged("bootstrap peer"));
  EXPECT_FALSE(Logged("team-sync: initial sync error"));
  EXPECT_TRUE(Logged("team-sync: resumed connection to " + url + " (Org)"));
  EXPECT_EQ(table.Call("GetSyncStatus", Json::array()).value()["running"], true);
  EXPECT_EQ(table.Call("GetSyncManifest", Json::array()).value()["syncedPaths"], Json::array({"~/.claude/CLAUDE.md"}));
  EXPECT_EQ(table.Call("GetTeamState", Json::array()).value()["connected"], true);

  // Closing a listener ends the connection it was holding, and that lets the pending dial fail.
  boot.Close();
  EXPECT_TRUE(EventuallyLogged("[node] bootstrap peer " + boot_id + " unreachable: "));
  server.Close();
  EXPECT_TRUE(EventuallyLogged("team-sync: initial sync error: "));
  // The environment belongs to the whole process, so a later test would otherwise inherit this
  // peer.
  unsetenv("QUILLBAY_BOOTSTRAP");
  app.Shutdown();
  // Removed only after Shutdown, so lines logged while stopping still reach CaptureLog.
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace qb::app
