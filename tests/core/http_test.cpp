/*
 * Drives CurlClient against real local servers and checks both what the caller gets back and what
 * went over the wire. A test gives HttpTestServer a handler, fills a Request, calls Do and then
 * often reads the requests the server recorded. Results come in two layers: Do fails when no
 * usable response arrived or the request was refused, while a response whose body broke off
 * succeeds with body_error set. Callers must therefore check both before they rely on the body.
 */
#include "core/http.h"

#include <gtest/gtest.h>

#include "support/http_server.h"

namespace qb::http {
namespace {

using qb::testing::HttpTestServer;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

TEST(HttpClient, SendsOnlyCallerHeadersAndReadsResponse) {
  HttpTestServer server([](const TestRequest& r) {
    TestResponse resp = TestResponse::Text(201, "hello " + r.path);
    resp.headers.push_back({"X-Reply", "yes"});
    return resp;
  });
  Request req;
  req.url = server.url() + "/a/b?x=1";
  req.headers = {{"User-Agent", "Test-Agent"}, {"Authorization", "Bearer t"}};
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello /a/b");
  // The reply was sent as "X-Reply"; looking it up in lower case shows that header names match in
  // either case.
  EXPECT_EQ(resp->Header("x-reply").value_or(""), "yes");
  EXPECT_FALSE(resp->body_error);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The target keeps the query string, while the handler's path, echoed in the body above, does
  // not.
  EXPECT_EQ(reqs[0].target, "/a/b?x=1");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Test-Agent");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer t");
  // No library defaults beside the framing ones.
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_TRUE(name == "host" || name == "user-agent" || name == "authorization") << name;
  }
}

TEST(HttpClient, PostsBodyWithMethod) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse::Text(200, r.method + ":" + r.body); });
  Request req;
  req.method = "POST";
  req.url = server.url() + "/p";
  req.body = "payload";
  req.headers = {{"Content-Type", "text/plain"}};
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "POST:payload");
  EXPECT_EQ(server.requests()[0].Header("content-type"), "text/plain");
}

TEST(HttpClient, FollowsRedirects) {
  HttpTestServer server([](const TestRequest& r) {
    if (r.path == "/old") {
      TestResponse resp = TestResponse::Text(302, "");
      // The Location is relative, so the client has to resolve it against the address it just
      // asked.
      resp.headers.push_back({"Location", "/new"});
      return resp;
    }
    return TestResponse::Text(200, "moved here");
  });
  Request req;
  req.url = server.url() + "/old";
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "moved here");
  EXPECT_EQ(server.request_count(), 2u);
}

// Each hop is held to the rule of the first address: by default the same
// scheme, host and port; a caller's check may allow more, but credentials
// never go to another origin.
TEST(HttpClient, RedirectHopsAreCheckedOneByOne) {
  // Declared before origin, whose handler holds a reference to it and needs its address for the
  // /away redirect.
  HttpTestServer other([](const TestRequest& r) { return TestResponse::Text(200, "elsewhere " + r.path); });
  HttpTestServer origin([&](const TestRequest& r) {
    TestResponse resp = TestResponse::Text(r.path == "/see-other" ? 303 : 302, "");
    if (r.path == "/away") resp.headers.push_back({"Location", other.url() + "/x"});
    else if (r.path == "/loop") resp.headers.push_back({"Location", "/loop"});
    else if (r.path == "/see-other") resp.headers.push_back({"Location", "/landing"});
    else resp = TestResponse::Text(200, r.method + " " + r.path + " [" + r.body + "]");
    return resp;
  });
  // An empty Status lets the hop through and Fail refuses it. The slash after the address matters:
  // without it, a port of 4000 would also match 40001.
  auto allow_other = [&](std::string_view to) -> Status {
    if (to.starts_with(other.url() + "/")) return {};
    return Fail("not allowed");
  };
  struct Case {
    std::string path;
    std::string method;
    bool custom_check;
    std::string want_body;   // on success
    std::string want_error;  // or this error text
  };
  // The first case meets the default same-origin rule and the second replaces it with allow_other.
  // /loop never ends by itself, so only the redirect limit stops it. A 303 turns the POST into a
  // GET without a body, hence "GET /landing []".
  const std::vector<Case> cases = {
      {"/away", "GET", false, "",
       "Get \"" + origin.url() + "/away\": redirect to \"" + other.url() +
           "/x\" refused: not on the host of the first address"},
      {"/away", "GET", true, "elsewhere /x", ""},
      {"/loop", "GET", false, "", "Get \"" + origin.url() + "/loop\": stopped after 5 redirects"},
      {"/see-other", "POST", false, "GET /landing []", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = origin.url() + c.path;
    req.body = c.method == "POST" ? "data" : "";
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}};
    // Left unset, the client applies its own same-origin rule.
    if (c.custom_check) req.redirect_check = allow_other;
    auto resp = CurlClient().Do(req);
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << c.path << ": " << resp.error();
      EXPECT_EQ(resp->body, c.want_body) << c.path;
    } else {
      ASSERT_FALSE(resp) << c.path;
      EXPECT_EQ(resp.error(), c.want_error);
    }
  }
  // Only the allowed hop reached the other server, and without credentials.
  auto reqs = other.requests();
  // Of the two /away cases the first is refused before the other server is contacted, so exactly
  // one request arrives there.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("cookie"));
  // The last request origin saw is /landing, the second hop of the final case.
  EXPECT_EQ(origin.requests().back().Header("authorization"), "Bearer secret");  // same origin keeps them
}

// Do fails only for transport and refusal errors; callers must look at the status themselves to
// notice a 404.
TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
  HttpTestServer server([](const TestRequest&) { return TestResponse::Text(404, "Not Found"); });
  Request req;
  req.url = server.url() + "/missing";
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "Not Found");
}

TEST(HttpClient, TimeLimitBeforeHeadersIsATransportFailure) {
  HttpTestServer server([](const TestRequest&) {
    TestResponse r;
    // Nothing is sent before the 200 ms run out, so there is no status to report and Do itself
    // must fail.
    r.stall_before_headers = true;
    return r;
  });
  Request req;
  req.url = server.url() + "/slow";
  req.timeout = std::chrono::milliseconds(200);
  auto resp = CurlClient().Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().starts_with("Get \"" + req.url + "\": ")) << resp.error();
  EXPECT_NE(resp.error().find("timed out"), std::string::npos) << resp.error();
}

TEST(HttpClient, TimeLimitDuringBodyIsABodyError) {
  HttpTestServer server([](const TestRequest&) {
    TestResponse r;
    // Promises 1000 bytes and then stalls. The status line has already arrived, so the result is a
    // response with status 200 and the timeout goes into body_error.
    r.headers.push_back({"Content-Length", "1000"});
    r.stall_after_headers = true;
    return r;
  });
  Request req;
  req.url = server.url() + "/half";
  req.timeout = std::chrono::milliseconds(200);
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(resp->body_error);
  EXPECT_NE(resp->body_error->find("timed out"), std::string::npos) << *resp->body_error;
}

TEST(HttpClient, BodyLargerThanBoundFails) {
  HttpTestServer server([](const TestRequest&) { return TestResponse::Text(200, std::string(100000, 'x')); });
  Request req;
  req.url = server.url() + "/big";
  req.max_body_bytes = 1000;
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  ASSERT_TRUE(resp->body_error);
  EXPECT_EQ(*resp->body_error, "response body larger than 1000 bytes");
  // What arrived before the cut may be kept, but never beyond the bound.
  EXPECT_LE(resp->body.size(), 1000u);
}

TEST(HttpClient, ConnectionRefusedAndBadSchemesFail) {
  int port;
  {
    HttpTestServer server([](const TestRequest&) { return TestResponse::Text(200, ""); });
    port = server.port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  req.timeout = std::chrono::milliseconds(2000);
  auto resp = CurlClient().Do(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().starts_with("Get \"http://127.0.0.1:")) << resp.error();

  // libcurl can itself read file addresses, so the client has to refuse the scheme.
  req.url = "file:///etc/passwd";
  EXPECT_FALSE(CurlClient().Do(req));
}

TEST(HttpClient, UnsafeUrlBytesArePercentEncoded) {
  HttpTestServer server([](const TestRequest&) { return TestResponse::Text(200, "ok"); });
  Request req;
  // The space, both bytes of the accented letter and the CR LF must be encoded; a raw line break
  // would end the request line and start a header. The "?", "=", ":" and "/" stay as they are.
  req.url = server.url() + "/a b/\xC3\xA9\r\nX: y?q=1";
  auto resp = CurlClient().Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(server.requests().at(0).target, "/a%20b/%C3%A9%0D%0AX:%20y?q=1");
}

TEST(HttpClient, HeaderWithLineBreakIsRefused) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  req.headers = {{"X-A", "v\r\nX-Injected: 1"}};
  auto resp = CurlClient().Do(req);
  ASSERT_FALSE(resp);
  // The text names the header, which tells this refusal apart from a failed connection to port 1.
  EXPECT_NE(resp.error().find("invalid header X-A"), std::string::npos);
}

}  // namespace
}  // namespace qb::http
