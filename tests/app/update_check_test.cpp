/*
 * Checks how the update check asks a releases endpoint for the latest tag, compares it with the
 * running version and records the time of the check in the settings file. The tests that use the
 * fixture start a local HTTP server with a canned reply, point a config at it, and then look at
 * the result, the requests received, the settings or the log. Time comes from a fake clock, so the
 * once-a-day limit can be crossed without waiting. The version comparison is also tested directly
 * with a table.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/update_check.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/state_file.h"
#include "skills/settings.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace qb::app {
namespace {

using qb::testing::HttpTestServer;
using qb::testing::TempHome;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

std::vector<std::string> g_log;

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    SetLogSink([](std::string_view l) { g_log.emplace_back(l); });
  }
  void TearDown() override { SetLogSink(nullptr); }

  // The config points at the fixture's clock, so advancing that clock changes the time seen by
  // configs already made.
  UpdateCheckConfig Config(HttpTestServer& srv, std::string version = "v0.7.0-beta") {
    UpdateCheckConfig c;
    c.version = std::move(version);
    c.api_base = srv.url();
    c.owner = "acme";
    c.clock = &clock;
    return c;
  }

  TempHome home;
  FakeClock clock{1'800'000'000};
};

TEST_F(UpdateCheckTest, AsksTheReleasesEndpointWithItsHeaders) {
  // The extra field "x" must be ignored.
  HttpTestServer srv([](const TestRequest&) {
    return TestResponse::Text(200, R"({"tag_name":"v0.8.0","html_url":"https://example.test/r/v0.8.0","x":1})");
  });
  UpdateInfo u = CheckForUpdate(Config(srv));
  EXPECT_TRUE(u.available);
  EXPECT_EQ(u.current_version, "v0.7.0-beta");
  EXPECT_EQ(u.latest_version, "v0.8.0");
  EXPECT_EQ(u.download_url, "https://example.test/r/v0.8.0");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/repos/acme/Tessel/releases/latest");
  EXPECT_EQ(reqs[0].Header("accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Quillbay/v0.7.0-beta");
  EXPECT_EQ(skills::LoadSettings().last_update_check, 1'800'000'000);
  // Compares the exact text, so key names and their order are fixed too.
  EXPECT_EQ(DumpJson(ToJson(u)),
            R"({"available":true,"currentVersion":"v0.7.0-beta","latestVersion":"v0.8.0","downloadURL":"https://example.test/r/v0.8.0"})");
}

TEST_F(UpdateCheckTest, TagsThatAreNotNewer) {
  // With the leading v and the suffix dropped, the first two tags equal 0.7.0, the third is older,
  // and the empty one counts as 0.
  for (const char* tag : {"0.7.0-beta", "v0.7.0", "v0.6.9", ""}) {
    std::string body = std::string(R"({"tag_name":")") + tag + R"(","html_url":"u"})";
    HttpTestServer srv([body](const TestRequest&) { return TestResponse::Text(200, body); });
    // Resets the time of the last check. The clock stands still in this loop, so without this the
    // second round would fall within the day and send no request.
    skills::Settings s;
    ASSERT_TRUE(skills::SaveSettings(s));
    UpdateInfo u = CheckForUpdate(Config(srv));
    EXPECT_FALSE(u.available) << tag;
    EXPECT_EQ(u.latest_version, "") << tag;
    EXPECT_EQ(srv.requests().size(), 1u);
  }
}

TEST_F(UpdateCheckTest, DevBuildAndRecentCheckMakeNoRequest) {
  HttpTestServer srv([](const TestRequest&) { return TestResponse::Text(200, "{}"); });
  UpdateInfo dev = CheckForUpdate(Config(srv, "dev"));
  EXPECT_FALSE(dev.available);
  EXPECT_EQ(dev.current_version, "dev");
  // A dev build returns before it records a check, so no settings file appears.
  EXPECT_FALSE(Exists(skills::SettingsFilePath()));

  skills::Settings s;
  s.last_update_check = clock.NowUnix() - 100;
  ASSERT_TRUE(skills::SaveSettings(s));
  std::string before = ReadFile(skills::SettingsFilePath()).value();
  EXPECT_FALSE(CheckForUpdate(Config(srv)).available);
  // A skipped check must leave the file as it was; a new time here would keep pushing the next
  // check back.
  EXPECT_EQ(ReadFile(skills::SettingsFilePath()).value(), before);
  EXPECT_TRUE(srv.requests().empty());

  // Exactly a day later it asks again.
  clock.Advance(86400 - 100);
  CheckForUpdate(Config(srv));
  // The last check is now 100 + 86300 = 86400 seconds old, so the limit itself already counts as
  // due.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(UpdateCheckTest, FailedFetchIsLoggedAndStillCounts) {
  HttpTestServer srv([](const TestRequest&) { return TestResponse::Text(404, "nope"); });
  // A settings file that does not parse must not stop the check; it ends up replaced by defaults
  // plus the new time.
  home.Write(".quillbay/settings.json", "{broken");
  EXPECT_FALSE(CheckForUpdate(Config(srv)).available);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find(" update-check: github API returned 404\n"), std::string::npos) << g_log[0];
  skills::Settings s = skills::LoadSettings();
  // The failed check is recorded as well, so it is not repeated until a day has passed.
  EXPECT_EQ(s.last_update_check, clock.NowUnix());
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.scan_on_startup);

  HttpTestServer bad([](const TestRequest&) { return TestResponse::Text(200, "not json"); });
  // Without a full day's step the failure above would suppress this request.
  clock.Advance(86400);
  g_log.clear();
  EXPECT_FALSE(CheckForUpdate(Config(bad)).available);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find("update-check: parse response: "), std::string::npos);
}

TEST(CompareVersions, NumericPartsSuffixesIgnored) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 is above 1.9.0 and 2 is below 10. Missing parts and parts
  // without leading digits count as 0, 2rc3 counts as 2, and -1 keeps its sign and falls below 0.
  const Case cases[] = {
      {"0.7.0-beta", "0.7.0", 0}, {"1.10.0", "1.9.0", 1}, {"1.9", "1.9.0", 0}, {"1.9", "1.9.1", -1},
      {"0.7.0", "0.8.0", -1},     {"2", "10", -1},        {"x.1", "0.1", 0},  {"1.-1", "1.0", -1},
      {"1.2rc3", "1.2", 0},       {"", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qb::app
