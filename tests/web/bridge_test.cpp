/*
 * Runs a bridge server inside the test process and checks, over real loopback HTTP, what a page
 * would get back from it. The fixture fills a method table with small handlers, starts listening,
 * and posts JSON calls that name a handler; the server looks it up and wraps its value or error in
 * the reply. Calls carry the token in a header unless a test leaves it out on purpose. The event
 * stream stays open after its head, so that test uses a plain socket and reads up to a known
 * marker instead of waiting for a complete response.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "app/method_table.h"
#include "core/http.h"
#include "web/bridge_server.h"

namespace qb::web {
namespace {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Bind("Echo", [](std::string s) { return s; });
    table.Bind("Boom", []() -> Status { return Fail("read file: boom"); });
    // This handler calls back into the server that is answering the request, so choosing a
    // directory has to work while a call is in progress.
    table.Bind("Pick", [this] { return server.ChooseDirectory("Select directory").value(); });
    table.Bind("List", [] { return Json::parse(R"([{"content":"a\"b\n","n":1},null])"); });
    // The same text List parses, but already encoded: inside the raw literal the quote and newline
    // are still JSON escapes, so encoding it a second time would double the backslashes.
    table.Bind("RawList", [] { return app::RawJson{R"([{"content":"a\"b\n","n":1},null])", 2}; });
    table.Bind("RawWithRoom", [] {
      return app::RawJson{std::string(app::RawJson::kRoom, ' ') + R"([{"content":"a\"b\n","n":1},null])", 2,
                          app::RawJson::kRoom};
    });
    // Larger than a socket's buffer: the body goes out in several writes.
    table.Bind("RawLarge", [] {
      std::string list(app::RawJson::kRoom, ' ');
      // One string of 8 << 20 = 8388608 characters, then a 1 that shows the tail of the body
      // arrived too.
      list += "[\"" + std::string(8 << 20, 'x') + "\",1]";
      return app::RawJson{std::move(list), 2, app::RawJson::kRoom};
    });
    // Port 0 lets the system pick a free port, so URLs are built from port() afterwards. A failure
    // here is fatal and keeps the test body from running.
    ASSERT_TRUE(server.Listen(0));
  }

  // Sends no token unless the caller passes one. A refusal such as 403 is still a response; only a
  // failed transfer records a failure here, and the caller then gets a default response to
  // compare.
  http::Response Post(const std::string& path, const std::string& body, http::Headers headers = {}) {
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    req.body = body;
    req.headers = std::move(headers);
    req.headers.emplace_back("Content-Type", "application/json");
    req.timeout = std::chrono::seconds(5);
    auto r = client.Do(req);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : http::Response{};
  }
  http::Headers Token() { return {{"X-Quillbay-Token", server.token()}}; }

  // Declared before the server, which is built on it and sees methods bound later in SetUp;
  // members are destroyed in reverse, so the table outlives the server.
  app::MethodTable table;
  BridgeServer server{table};
  http::CurlClient client;
};

TEST_F(BridgeTest, PageAddressCarriesAFreshToken) {
  EXPECT_EQ(server.PageURL(), "http://127.0.0.1:" + std::to_string(server.port()) + "/?token=" + server.token());
  EXPECT_GE(server.token().size(), 32u);
  app::MethodTable t2;
  // Never listens, yet has a token: it exists from construction.
  BridgeServer other(t2);
  EXPECT_NE(other.token(), server.token());
}

TEST_F(BridgeTest, EveryRequestNeedsTheToken) {
  const std::string call = R"({"method":"Echo","args":["x"]})";
  EXPECT_EQ(Post("/api/call", call).status, 403);
  EXPECT_EQ(Post("/api/call", call, {{"X-Quillbay-Token", "wrong"}}).status, 403);
  EXPECT_EQ(Post("/api/call?token=" + server.token() + "x", call).status, 403);
  // No cookie ever admits anything, and the query form is for the event
  // stream alone (EventSource cannot send headers).
  EXPECT_EQ(Post("/api/call", call, {{"Cookie", "qb_token=" + server.token()}}).status, 403);
  EXPECT_EQ(Post("/api/call?token=" + server.token(), call).status, 403);
  // The same body passes with the header, so the refusals above come from the token and not from
  // the call.
  EXPECT_EQ(Post("/api/call", call, Token()).status, 200);
}

TEST_F(BridgeTest, CallsAnswerResultOrExactErrorText) {
  EXPECT_EQ(Post("/api/call", R"({"method":"Echo","args":["hi"]})", Token()).body, R"({"result":"hi"})");
  EXPECT_EQ(Post("/api/call", R"({"method":"Boom","args":[]})", Token()).body, R"({"error":"read file: boom"})");
  EXPECT_EQ(Post("/api/call", R"({"method":"Nope","args":[]})", Token()).body, R"({"error":"unknown method: Nope"})");
  // Arguments are counted from 1 in the message: args[0] is reported as argument 1.
  EXPECT_EQ(Post("/api/call", R"({"method":"Echo","args":[1]})", Token()).body,
            R"({"error":"Echo: argument 1 must be a string"})");
  EXPECT_EQ(Post("/api/call", "not json", Token()).status, 400);
}

// A reply the method already encoded (the skill list) goes out byte for
// byte as the same value built as JSON would.
TEST_F(BridgeTest, RawRepliesGoOutAsTheSameBytes) {
  const std::string want = R"({"result":[{"content":"a\"b\n","n":1},null]})";
  EXPECT_EQ(Post("/api/call", R"({"method":"List","args":[]})", Token()).body, want);
  const auto raw = Post("/api/call", R"({"method":"RawList","args":[]})", Token());
  EXPECT_EQ(raw.body, want);
  EXPECT_EQ(raw.status, 200);
  // With room kept, the envelope went into it: spaces stay before the list.
  const auto roomy = Post("/api/call", R"({"method":"RawWithRoom","args":[]})", Token());
  // The opening {"result": takes 10 characters of the room and the rest stays as spaces, which
  // JSON ignores; hence the next check compares parsed values, not bytes.
  EXPECT_TRUE(roomy.body.starts_with(R"({"result": )"));
  EXPECT_EQ(Json::parse(roomy.body), Json::parse(want));
  const auto large = Post("/api/call", R"({"method":"RawLarge","args":[]})", Token());
  // Fatal, because parsing the empty body of a failed call would throw.
  ASSERT_EQ(large.status, 200);
  const Json got = Json::parse(large.body);
  EXPECT_EQ(got["result"][0].get_ref<const std::string&>().size(), size_t{8} << 20);
  EXPECT_EQ(got["result"][1], 1);
}

TEST_F(BridgeTest, FolderChooserAnswersFromTheTestQueue) {
  EXPECT_EQ(Post("/api/call", R"({"method":"Pick","args":[]})", Token()).body, R"({"result":""})");
  EXPECT_EQ(Post("/api/test/next-directory", R"({"path":"/tmp/p"})", Token()).status, 200);
  // Queues the same path without the token. Had it been accepted, the last Pick below would return
  // /tmp/p again instead of an empty string.
  EXPECT_EQ(Post("/api/test/next-directory", R"({"path":"/tmp/p"})").status, 403);
  EXPECT_EQ(Post("/api/call", R"({"method":"Pick","args":[]})", Token()).body, R"({"result":"/tmp/p"})");
  EXPECT_EQ(Post("/api/call", R"({"method":"Pick","args":[]})", Token()).body, R"({"result":""})");
}

// Reads from `fd` until `needle` shows up or two seconds pass.
std::string ReadUntil(int fd, const std::string& needle) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Searches everything received so far, so a needle split across two reads is still found. On
  // timeout or close the partial text is returned, and the caller has to check it.
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(BridgeTest, EventsStreamAsServerSentEvents) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/events?token=" + server.token() + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Nothing is emitted until this returns, so the read cannot swallow event bytes that the later
  // read looks for.
  std::string head = ReadUntil(fd, ": connected\n\n");
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  server.Emit("file-changed", Json{{"path", "/a"}, {"op", "WRITE"}});
  // No payload at all leaves the key out, while the null Json below is sent as "payload":null.
  server.Emit("skills-changed", std::nullopt);
  server.Emit("team-disconnected", Json());
  std::string body = ReadUntil(fd, "team-disconnected");
  EXPECT_NE(body.find("data: {\"name\":\"file-changed\",\"payload\":{\"path\":\"/a\",\"op\":\"WRITE\"}}\n\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("data: {\"name\":\"skills-changed\"}\n\n"), std::string::npos);
  EXPECT_NE(body.find("data: {\"name\":\"team-disconnected\",\"payload\":null}\n\n"), std::string::npos);
  ::close(fd);
  server.Stop();  // must not hang on the open stream
}

}  // namespace
}  // namespace qb::web
