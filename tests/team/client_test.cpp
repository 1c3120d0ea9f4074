/*
 * Runs the team client against local HTTP servers and checks the requests it sends, the records it
 * reads from the answers and the texts of its errors. A call returns either a value or an error
 * whose start tells where it failed: "request failed" for the transport, "API error" or
 * "authentication failed" for the status, "parse" for the body. FakeTeamServer answers from the
 * user, files and changes that a test sets, while HttpTestServer with its own handler serves for
 * answers outside that pattern, such as redirects, stalls and broken bodies.
 */
#include "team/client.h"

#include <gtest/gtest.h>

#include "fake_team_server.h"

namespace qb::team {
namespace {

using testing::FakeTeamServer;
using qb::testing::HttpTestServer;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

TEST(TeamClient, TrailingSlashesAndHeaders) {
  FakeTeamServer server;
  // Both slashes are cut from the base URL, or the paths joined to it would start with "///api".
  Client c(server.url() + "//", "tok-123");
  EXPECT_EQ(c.base_url(), server.url());
  auto me = c.GetMe();
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->email, "ann@example.test");
  EXPECT_EQ(me->name.value_or("?"), "Ann");
  EXPECT_EQ(me->org_id, "org-1");
  EXPECT_EQ(me->role, "member");
  EXPECT_FALSE(me->provider);
  auto reqs = server.http().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/auth/me");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  // The list is closed, so any header that is added to the request later fails here and has to be
  // allowed on purpose.
  for (const auto& [name, v] : reqs[0].headers) {
    EXPECT_TRUE(name == "host" || name == "authorization" || name == "accept") << name;
  }
}

TEST(TeamClient, TheTokenNeverFollowsARedirectToAnotherHost) {
  // This server would answer with a usable user, so a redirect that was followed would show up as
  // a success.
  HttpTestServer elsewhere([](const TestRequest&) { return TestResponse::Text(200, R"({"email":"x"})"); });
  HttpTestServer team([&](const TestRequest&) {
    TestResponse resp = TestResponse::Text(307, "");
    resp.headers.push_back({"Location", elsewhere.url() + "/api/v1/auth/me"});
    return resp;
  });
  Client c(team.url(), "tok-secret");
  auto me = c.GetMe();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(), "request failed: Get \"" + team.url() + "/api/v1/auth/me\": redirect to \"" +
                            elsewhere.url() + "/api/v1/auth/me\" refused: not on the host of the first address");
  // A count of zero shows that the redirect was refused before any request went out, not after the
  // token had been sent.
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(team.requests().at(0).Header("authorization"), "Bearer tok-secret");
}

TEST(TeamClient, NameNullOrMissingIsAbsent) {
  FakeTeamServer server;
  Client c(server.url(), "tok-123");
  for (Json user : {Json{{"email", "e@x"}, {"name", nullptr}}, Json{{"email", "e@x"}},
                    Json{{"email", "e@x"}, {"name", "Bo"}, {"auth_provider", "github"}}}) {
    server.SetUser(user);
    auto me = c.GetMe();
    ASSERT_TRUE(me) << me.error();
    // What is expected is worked out from the row itself. contains is asked first because
    // operator[] on a Json that isn't const would insert the missing key.
    EXPECT_EQ(me->name.has_value(), user.contains("name") && !user["name"].is_null());
    EXPECT_EQ(me->provider.has_value(), user.contains("auth_provider"));
  }
}

TEST(TeamClient, StatusTexts) {
  // Both calls share the handling of the status and differ only in the prefix for a bad body. A
  // 401 gets a fixed text because its body may repeat the token, and 204 counts as success, so its
  // empty body fails later, in the parser.
  struct Case {
    int status;
    std::string body;
    std::string me_error;
    std::string changes_error;
  } cases[] = {
      {401, "token tok-123 expired", "authentication failed: invalid or expired token",
       "authentication failed: invalid or expired token"},
      {403, "forbidden here", "API error (403): forbidden here", "API error (403): forbidden here"},
      {500, "", "API error (500): ", "API error (500): "},
      {204, "", "parse user info: unexpected end of JSON input", "parse changes: unexpected end of JSON input"},
      {200, "[1", "parse user info: invalid JSON", "parse changes: invalid JSON"},
  };
  for (const auto& k : cases) {
    // The handler refers to the current row, so the server is made anew inside the loop and ends
    // with it.
    HttpTestServer server([&](const TestRequest&) { return TestResponse::Text(k.status, k.body); });
    Client c(server.url(), "tok-123");
    auto me = c.GetMe();
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), k.me_error);
    auto ch = c.GetChanges(Time::FromUnix(0));
    ASSERT_FALSE(ch);
    EXPECT_EQ(ch.error(), k.changes_error);
  }
}

TEST(TeamClient, ChangesQueryAndRecords) {
  FakeTeamServer server;
  Client c(server.url(), "tok-123");
  server.SetChanges(Json::array({FakeTeamServer::Change(".claude/agents/a.md", 4),
                                 FakeTeamServer::Change("gone.md", 2, true), nullptr}));
  auto ch = c.GetChanges(Time::FromUnix(0));
  ASSERT_TRUE(ch) << ch.error();
  ASSERT_EQ(ch->size(), 3u);
  EXPECT_EQ((*ch)[0].path, ".claude/agents/a.md");
  EXPECT_EQ((*ch)[0].version, 4);
  EXPECT_EQ((*ch)[0].tool, "claude-code");
  EXPECT_EQ((*ch)[0].updated_at, "2025-01-01T00:00:00Z");
  EXPECT_FALSE((*ch)[0].deleted);
  EXPECT_TRUE((*ch)[1].deleted);
  // A null in the list becomes an empty record and keeps its place; it doesn't fail the call.
  EXPECT_EQ((*ch)[2].path, "");

  // The fraction is cut off and not rounded: 1741944605 s and 999999999 ns are sent as 09:30:05Z,
  // not 09:30:06Z. Rounding up could skip a change made within that second.
  ASSERT_TRUE(c.GetChanges(Time::FromUnix(1741944605, 999999999)));
  // A body of null is read as no changes, while the object further down is an error.
  server.SetChanges(nullptr);
  auto empty = c.GetChanges(Time::FromUnix(-1));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // The three calls in order. -1 lies one second before the epoch and must give
  // 1969-12-31T23:59:59Z.
  EXPECT_EQ(server.Sinces(),
            (std::vector<std::string>{"1970-01-01T00:00:00Z", "2025-03-14T09:30:05Z", "1969-12-31T23:59:59Z"}));

  // One record with a wrong type fails the whole call, so no partial list is returned.
  server.SetChanges(Json::array({Json{{"path", 5}}}));
  auto bad = c.GetChanges(Time::FromUnix(0));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse changes: json: ")) << bad.error();
  server.SetChanges(Json{{"not", "a list"}});
  EXPECT_FALSE(c.GetChanges(Time::FromUnix(0)));
}

TEST(TeamClient, ManifestAndPull) {
  FakeTeamServer server;
  Client c(server.url(), "tok-123");
  server.SetFile(".claude/skills/review/SKILL.md", "# review", 7);
  // One leading slash is dropped, so both spellings ask for the same target and no "//" gets into
  // the URL.
  auto a = c.PullFile("/.claude/skills/review/SKILL.md");
  auto b = c.PullFile(".claude/skills/review/SKILL.md");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->content, "# review");
  EXPECT_EQ(a->version, 7);
  auto reqs = server.http().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/sync/pull/.claude/skills/review/SKILL.md");
  EXPECT_EQ(reqs[1].target, reqs[0].target);

  auto missing = c.PullFile("nope.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "API error (404): no such file");

  // The answer has a field the client doesn't know, "extra", which must be ignored so that a
  // server can add fields.
  HttpTestServer manifest([](const TestRequest& r) {
    if (r.path != "/api/v1/sync/manifest") return TestResponse::Text(404, "");
    return TestResponse::Text(200, R"([{"path":"a.md","sha256":"s","version":3,"tool":"cursor","category":"rule",)"
                                   R"("updated_at":"t","extra":true}])");
  });
  auto m = Client(manifest.url(), "t").GetManifest();
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].path, "a.md");
  EXPECT_EQ((*m)[0].version, 3);
  EXPECT_EQ((*m)[0].category, "rule");
}

TEST(TeamClient, TransportFailureNeverShowsToken) {
  std::string url;
  {
    // The server ends with this block and only its address is kept, so the next connection finds
    // nobody listening.
    HttpTestServer gone([](const TestRequest&) { return TestResponse::Text(200, ""); });
    url = gone.url();
  }
  Client c(url, "secret-token");
  auto me = c.GetMe();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().starts_with("request failed: Get \"" + url + "/api/v1/auth/me\": ")) << me.error();
  EXPECT_EQ(me.error().find("secret-token"), std::string::npos);

  // CR and LF in a token would start a header line of their own. The call has to fail, and its
  // error must not quote the token.
  Client bad(url, "tok\r\nX-Evil: 1");
  auto r = bad.GetMe();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("X-Evil"), std::string::npos) << r.error();
}

TEST(TeamClient, TimeLimitIsARequestFailure) {
  HttpTestServer slow([](const TestRequest&) {
    TestResponse r;
    // The server takes the request but sends no headers, so only the limit of 100 ms can end the
    // call.
    r.stall_before_headers = true;
    return r;
  });
  Client c(slow.url(), "t", http::DefaultClient(), std::chrono::milliseconds(100));
  auto me = c.GetMe();
  ASSERT_FALSE(me);
  // Running out of time is reported with the same prefix as a failed connection, so a caller needs
  // no separate case for it.
  EXPECT_TRUE(me.error().starts_with("request failed: ")) << me.error();
}

}  // namespace
}  // namespace qb::team
