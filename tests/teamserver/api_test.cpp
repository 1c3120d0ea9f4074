/*
 * Tests the team server over real HTTP on a loopback port, with a new SQLite store for each boot.
 * Boot creates an organisation with an admin and a member, keeps their tokens, and starts the
 * server on the store; Call then sends requests as either user. The tests read replies through the
 * team client, send bad requests and check that nothing is stored, and hold raw sockets open to
 * fill the connection limit. The server works on the store by reference, so it has to be gone
 * before the store is replaced.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/http.h"
#include "core/json.h"
#include "team/client.h"
#include "teamserver/server.h"
#include "teamserver/store.h"

namespace qb::teamserver {
namespace {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(ServeOptions{}); }
  void TearDown() override {
    // The server goes first, because it works on the database inside dir_.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Can run again within a test once server_ has been reset. Each run makes a new database and new
  // tokens, so read the token members after the call, not before.
  void Boot(ServeOptions opts) {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qb-api-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = Store::Open(dir_ + "/team.db", 8);
    ASSERT_TRUE(s) << s.error().text;
    store_ = std::move(*s);
    org_ = *store_->CreateOrg("Acme");
    auto admin = *store_->AddUser(org_.id, "root@acme.test", std::string("Root"), "admin", std::nullopt);
    auto member = *store_->AddUser(org_.id, "ann@acme.test", std::nullopt, "member", std::nullopt);
    admin_token_ = store_->CreateToken(admin.id)->token;
    auto mt = *store_->CreateToken(member.id);
    member_token_ = mt.token;
    member_token_id_ = mt.id;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. Start returns
    // the port actually bound.
    opts.port = 0;
    opts.log_requests = false;
    server_ = std::make_unique<HttpServer>(*store_, opts);
    auto port = server_->Start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    server_->ServeInBackground();
  }
  // An empty auth or body leaves out its header. If no reply arrives, the test is marked failed
  // and an empty Response comes back, so callers can still read the status.
  http::Response Call(const std::string& method, const std::string& path, const std::string& auth,
                      std::string body = "") {
    http::Request req;
    req.method = method;
    req.url = server_->Url() + path;
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(20);
    auto r = http::DefaultClient().Do(req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error());
    return r ? *r : http::Response{};
  }
  // Returns the reply body without checking the status; a refused publish shows up in the caller's
  // later assertions.
  std::string Publish(const std::string& path, const std::string& content) {
    Json j = {{"path", path}, {"content", content}};
    return Call("POST", "/api/v1/admin/files", "Bearer " + admin_token_, DumpJson(j)).body;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<HttpServer> server_;
  Org org_;
  std::string admin_token_, member_token_, member_token_id_;
  int port_ = 0;
};

// The program's own team client reads every reply of this server as it is.
TEST_F(ApiTest, TheTeamClientReadsEveryReply) {
  // The order of these calls fixes the feed order checked below. AGENTS.md is published as version
  // 1 and withdrawn as version 2, so it is missing from the manifest but still in the feed: 2
  // entries against 3.
  Publish(".claude/skills/review/SKILL.md", "# Review\n");
  Publish(".cursor/rules/style.mdc", "style");
  Publish("AGENTS.md", "agents");
  ASSERT_EQ(Call("DELETE", "/api/v1/admin/files/AGENTS.md", "Bearer " + admin_token_).status, 200);

  // The trailing slash checks that the client joins base URL and path correctly.
  team::Client client(server_->Url() + "/", member_token_);
  auto me = client.GetMe();
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->email, "ann@acme.test");
  EXPECT_EQ(me->role, "member");
  EXPECT_EQ(me->org_id, org_.id);
  // The member was added without a name, which must read as absent and not as an empty string.
  EXPECT_FALSE(me->name);

  auto manifest = client.GetManifest();
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->size(), 2u);
  EXPECT_EQ((*manifest)[0].path, ".claude/skills/review/SKILL.md");

  auto changes = client.GetChanges(team::Time::FromUnix(0));
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_EQ(changes->size(), 3u);
  EXPECT_EQ((*changes)[0].tool, "claude-code");
  EXPECT_EQ((*changes)[0].name, "review");
  EXPECT_EQ((*changes)[1].tool, "cursor");
  EXPECT_EQ((*changes)[2].path, "AGENTS.md");
  EXPECT_TRUE((*changes)[2].deleted);
  EXPECT_EQ((*changes)[2].version, 2);
  auto ts = team::ParseRfc3339((*changes)[0].updated_at);
  ASSERT_TRUE(ts) << (*changes)[0].updated_at;
  // An hour past the first change lies after all three, so the reply is a valid empty list and not
  // an error.
  EXPECT_TRUE(client.GetChanges(team::Time::FromUnix(ts->unix_sec + 3600))->empty());

  auto file = client.PullFile("/.claude/skills/review/SKILL.md");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->content, "# Review\n");
  EXPECT_EQ(file->sha256, (*changes)[0].sha256);
  EXPECT_EQ(file->version, 1);

  // The client keeps using the same token, so the very next request has to notice the revocation.
  ASSERT_EQ(Call("DELETE", "/api/v1/admin/tokens/" + member_token_id_, "Bearer " + admin_token_).status, 200);
  auto revoked = client.GetChanges(team::Time::FromUnix(0));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), "authentication failed: invalid or expired token");
}

// Hostile requests get a clear 4xx with a JSON error, nothing is stored, and
// the server goes on serving.
TEST_F(ApiTest, HostileRequestsGetClear4xxAndStoreNothing) {
  const std::string admin = "Bearer " + admin_token_, member = "Bearer " + member_token_;
  // The path goes through the JSON writer, so a control character should arrive as valid JSON and
  // be refused as a path, not as a broken body.
  auto pub = [](const std::string& path) { return DumpJson(Json{{"path", path}, {"content", "x"}}); };
  // Each case aims at one reason for refusal: the unknown token comes with a valid since, so only
  // the token can cause the 401. The huge body is 9 MiB of the letter a, which is not JSON either,
  // yet 413 is wanted: size is judged before content.
  struct Case {
    const char* what;
    std::string method, path, auth, body;
    int want;
  } cases[] = {
      {"no token", "GET", "/api/v1/auth/me", "", "", 401},
      {"unknown token", "GET", "/api/v1/sync/changes?since=1970-01-01T00:00:00Z", "Bearer qbt_00", "", 401},
      {"not a bearer", "GET", "/api/v1/auth/me", "Basic " + admin_token_, "", 401},
      {"member on admin API", "POST", "/api/v1/admin/files", member, pub("CLAUDE.md"), 403},
      {"member adds a user", "POST", "/api/v1/admin/users", member, R"({"email":"x@y.z"})", 403},
      {"climbs out of home", "POST", "/api/v1/admin/files", admin, pub("../.bashrc"), 400},
      {"climbs out midway", "POST", "/api/v1/admin/files", admin, pub(".claude/../../etc/CLAUDE.md"), 400},
      {"absolute path", "POST", "/api/v1/admin/files", admin, pub("/etc/passwd"), 400},
      {"no tool's place", "POST", "/api/v1/admin/files", admin, pub(".ssh/authorized_keys"), 400},
      {"control character", "POST", "/api/v1/admin/files", admin, pub(".claude/agents/a\x1b.md"), 400},
      {"body not JSON", "POST", "/api/v1/admin/files", admin, "{path", 400},
      {"content not text", "POST", "/api/v1/admin/files", admin, R"({"path":"CLAUDE.md","content":5})", 400},
      {"huge body", "POST", "/api/v1/admin/files", admin, std::string(9u << 20, 'a'), 413},
      {"since missing", "GET", "/api/v1/sync/changes", member, "", 400},
      {"since garbage", "GET", "/api/v1/sync/changes?since=yesterday", member, "", 400},
      {"since month 13", "GET", "/api/v1/sync/changes?since=2025-13-01T00:00:00Z", member, "", 400},
      {"since without zone", "GET", "/api/v1/sync/changes?since=2025-01-01T00:00:00", member, "", 400},
      {"pull unknown", "GET", "/api/v1/sync/pull/CLAUDE.md", member, "", 404},
      {"withdraw unknown", "DELETE", "/api/v1/admin/files/CLAUDE.md", admin, "", 404},
      {"unknown route", "GET", "/api/v1/nothing", member, "", 404},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(r.status, c.want) << c.what << ": " << r.body;
    Json j = ParseJson(r.body);
    EXPECT_TRUE(j.is_object() && j.contains("error") && j["error"].is_string()) << c.what << ": " << r.body;
  }
  // Asks the store directly, so a write that the HTTP replies did not admit to would still be
  // found.
  EXPECT_TRUE(store_->Files(org_.id, true)->empty());
  EXPECT_EQ(Call("GET", "/api/v1/auth/me", member).status, 200);
  // %2B is an encoded plus sign, as a bare one in a query can be read as a space. 02:00 at +02:00
  // is midnight UTC, so offsets other than Z are accepted.
  auto ok = Call("GET", "/api/v1/sync/changes?since=2025-01-01T02:00:00%2B02:00", member);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "[]");
}

// A plain socket, because an HTTP client would not send half a request. Returns -1 on failure;
// otherwise the caller closes the descriptor.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes or an error occurs, so it also serves as the wait for the server to
// cut the connection.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Clients that stall in the middle of their headers hold no more than the
// connection cap; they are cut with 400 after the read timeout, and a normal
// client gets through.
TEST_F(ApiTest, StalledClientsAreCutAndOthersServed) {
  // Must come before Boot, which replaces the store this server still refers to.
  server_.reset();
  ServeOptions o;
  // Equal to the number of stalled sockets, so together they can take up the whole limit.
  o.max_connections = 2;
  o.read_timeout_sec = 1;
  Boot(o);
  int stalled[2];
  for (int& fd : stalled) {
    fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // Ends inside a header line with no blank line after it, so the server is left waiting for the
    // rest.
    std::string partial = "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bear";
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  }
  // May have to wait for a stalled connection to be cut after about one second, well within Call's
  // 20 second timeout.
  auto r = Call("GET", "/api/v1/auth/me", "Bearer " + member_token_);
  EXPECT_EQ(r.status, 200);
  for (int fd : stalled) {
    std::string got = ReadAll(fd);
    // A connection closed without any reply is accepted too; what must not appear is some other
    // answer to half a request.
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 400")) << got;
    close(fd);
  }
}

}  // namespace
}  // namespace qb::teamserver
