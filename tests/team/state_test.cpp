#include "team/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "support/temp_home.h"

namespace qb::team {
namespace {

using qb::testing::TempHome;

TEST(TeamTime, FormatAndParse) {
  Time t = Time::FromUnix(1741944605, 123456700);
  EXPECT_EQ(FormatSeconds(t), "2025-03-14T09:30:05Z");
  EXPECT_EQ(FormatNano(t), "2025-03-14T09:30:05.1234567Z");
  EXPECT_EQ(FormatNano(Time::FromUnix(1741944605)), "2025-03-14T09:30:05Z");
  EXPECT_EQ(FormatNano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatSeconds(Time::FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatSeconds(Time::FromUnix(951782400)), "2000-02-29T00:00:00Z");

  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2025-03-14T09:30:05.1234567Z", Time::FromUnix(1741944605, 123456700)},
      {"2025-03-14T10:30:05+01:00", Time::FromUnix(1741944605)},
      {"0001-01-01T00:00:00Z", Time{}},
      {"1970-01-01T00:00:00Z", Time::FromUnix(0)},
      {"2025-03-14 09:30:05Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-14T09:30:05", std::nullopt},
      {"2025-03-14T09:30:05.Z", std::nullopt},
      {"2025-03-14T09:30:05Zjunk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRfc3339(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_TRUE(*got == *c.want) << c.text;
    }
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TeamState, SavedTextModeAndRoundTrip) {
  TempHome home;
  std::string dir = home / ".quillbay";
  TeamState s;
  s.server_url = "http://127.0.0.1:1/";
  s.token = "tok";
  s.org_name = "Ann's Org";
  s.org_id = "org-1";
  s.connected = true;
  s.last_sync = Time::FromUnix(1741944605, 123456700);
  s.managed_files["z.md"] = {"z.md", "h2", 2, "cursor"};
  s.managed_files["a.md"] = {"a.md", "h1", 1, "claude-code"};
  ASSERT_TRUE(SaveState(dir, s));

  std::string path = dir + "/team-state.json";
  EXPECT_EQ(ReadFile(path).value_or(""), R"({
  "server_url": "http://127.0.0.1:1/",
  "token": "tok",
  "org_name": "Ann's Org",
  "org_id": "org-1",
  "connected": true,
  "last_sync": "2025-03-14T09:30:05.1234567Z",
  "managed_files": {
    "a.md": {
      "path": "a.md",
      "sha256": "h1",
      "version": 1,
      "tool": "claude-code"
    },
    "z.md": {
      "path": "z.md",
      "sha256": "h2",
      "version": 2,
      "tool": "cursor"
    }
  }
})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TeamState back = LoadState(dir);
  EXPECT_EQ(back.server_url, s.server_url);
  EXPECT_EQ(back.token, "tok");
  EXPECT_TRUE(back.connected);
  EXPECT_TRUE(back.last_sync == s.last_sync);
  EXPECT_EQ(back.managed_files, s.managed_files);
}

TEST(TeamState, ExistingWideFileBecomesOwnerOnly) {
  TempHome home;
  std::string path = home.Write(".quillbay/team-state.json", "{}");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(SaveState(home / ".quillbay", TeamState{}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(path).value_or("").find(R"("last_sync": "0001-01-01T00:00:00Z")"), std::string::npos);
}

TEST(TeamState, LoadNeverFails) {
  TempHome home;
  std::string dir = home / ".quillbay";
  const char* bad[] = {"{oops", "[1]", R"({"connected":"yes"})", R"({"last_sync":"yesterday"})",
                       R"({"managed_files":[]})", R"({"managed_files":{"a":{"version":"1"}}})"};
  for (const char* text : bad) {
    home.Write(".quillbay/team-state.json", text);
    TeamState s = LoadState(dir);
    EXPECT_FALSE(s.connected) << text;
    EXPECT_TRUE(s.last_sync.IsZero()) << text;
    EXPECT_TRUE(s.managed_files.empty()) << text;
  }
  home.Write(".quillbay/team-state.json", R"({"connected":true,"server_url":"u","managed_files":null,"last_sync":null})");
  TeamState s = LoadState(dir);
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.server_url, "u");
  EXPECT_TRUE(s.managed_files.empty());
  EXPECT_TRUE(LoadState(home / "nowhere").managed_files.empty());
}

}  // namespace
}  // namespace qb::team
