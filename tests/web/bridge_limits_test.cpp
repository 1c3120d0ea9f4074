// The bridge under a hostile local program: connections that never finish
// their head, bodies sent without the token, stalled bodies, and a process
// that cannot start another thread. Authorised calls keep being answered,
// nothing is read or allocated for a request the token does not admit, and
// the process never aborts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/method_table.h"
#include "core/http.h"
#include "support/tree_watch.h"
#include "web/bridge_server.h"

namespace qb::web {
namespace {

using namespace std::chrono_literals;

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendText(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// What arrives on `fd` until it closes or `limit` passes.
std::string ReadAllOf(int fd, std::chrono::milliseconds limit = 5s) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class BridgeLimitsTest : public ::testing::Test {
 protected:
  void Start(HttpLimits limits) {
    table.Bind("Echo", [](std::string s) { return s; });
    server = std::make_unique<BridgeServer>(table, "", limits);
    ASSERT_TRUE(server->Listen(0));
  }

  // A fresh connection per call, as a page's fetch may use.
  http::Response Call(const std::string& word) {
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/call";
    req.body = R"({"method":"Echo","args":[")" + word + R"("]})";
    req.headers = {{"X-Quillbay-Token", server->token()}, {"Content-Type", "application/json"},
                   {"Connection", "close"}};
    req.timeout = 5s;
    auto r = client.Do(req);
    return r ? *r : http::Response{};
  }

  app::MethodTable table;
  std::unique_ptr<BridgeServer> server;
  http::CurlClient client;
};

TEST_F(BridgeLimitsTest, SlowHeadsBeyondTheCapDoNotShutOutAuthorisedCalls) {
  HttpLimits l;
  l.max_connections = 16;
  l.head_timeout = 20s;  // the slow ones outlast the test: only the cap can make room
  Start(l);
  std::vector<int> slow;
  for (int i = 0; i < 60; ++i) {
    int fd = Dial(server->port());
    ASSERT_GE(fd, 0);
    SendText(fd, "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    slow.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    auto r = Call("w" + std::to_string(i));
    EXPECT_EQ(r.status, 200) << "call " << i;
    EXPECT_EQ(r.body, R"({"result":"w)" + std::to_string(i) + R"("})");
  }
  HttpStats st = server->Stats();
  EXPECT_LE(st.open, 16u);
  EXPECT_GE(st.refused, 60u - 16u);
  // The ones pushed out were told why, not just cut.
  int told = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ReadAllOf(fd, 200ms).find("HTTP/1.1 503 ") == 0) ++told;
    ::close(fd);
  }
  EXPECT_GE(told, 60 - 16);
}

TEST_F(BridgeLimitsTest, RequestsTheHeadDoesNotAdmitAreAnsweredBeforeAnyBodyIsRead) {
  Start({});
  struct Case {
    std::string head;
    std::string status;
  };
  const std::string token = server->token();
  const std::vector<Case> cases = {
      {"POST /api/call HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", "403"},
      {"POST /api/call HTTP/1.1\r\nX-Quillbay-Token: nope\r\nContent-Length: 60000000\r\n\r\n", "403"},
      {"POST /api/call?token=" + token + " HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", "403"},
      {"POST /api/call HTTP/1.1\r\nCookie: qb_token=" + token + "\r\nContent-Length: 60000000\r\n\r\n", "403"},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", "405"},
      {"GET / HTTP/1.1\r\nContent-Length: 60000000\r\n\r\n", "400"},
      {"POST /api/call HTTP/1.1\r\nX-Quillbay-Token: " + token + "\r\nContent-Length: 99999999999\r\n\r\n", "413"},
      {"POST /api/call HTTP/1.1\r\nX-Quillbay-Token: " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n", "501"},
      {"POST /api/call HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400"},
  };
  // One junk body for every send: fresh ones would sit in the sanitizer's
  // quarantine and count against the bound.
  const std::string junk(1 << 20, 'x');
  const long rss_before = qb::testing::ProcStatusKiB("VmRSS:");
  for (int round = 0; round < 6; ++round) {
    for (const auto& c : cases) {
      int fd = Dial(server->port());
      ASSERT_GE(fd, 0);
      SendText(fd, c.head);
      std::string got = ReadAllOf(fd);
      EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 " + c.status + " ") << c.head;
      // Whatever body follows goes nowhere: the connection is already shut.
      SendText(fd, junk);
      ::close(fd);
    }
  }
  const long grown_kib = qb::testing::ProcStatusKiB("VmRSS:") - rss_before;
  std::printf("bridge: 54 refused 60 MB heads, resident memory grew by %ld KiB\n", grown_kib);
  EXPECT_LT(grown_kib, 8 * 1024);
  EXPECT_EQ(Call("still").status, 200);
}

TEST_F(BridgeLimitsTest, StalledHeadsAndBodiesAreCutOffAndServingGoesOn) {
  HttpLimits l;
  l.head_timeout = 1s;
  l.body_timeout = 1s;
  Start(l);
  int head = Dial(server->port());
  SendText(head, "GET / HTTP/1.1\r\nHost: x\r\n");
  int body = Dial(server->port());
  SendText(body, "POST /api/call HTTP/1.1\r\nX-Quillbay-Token: " + server->token() +
                     "\r\nContent-Length: 100\r\n\r\n{\"method\"");
  EXPECT_EQ(ReadAllOf(head).substr(0, 13), "HTTP/1.1 408 ");
  EXPECT_EQ(ReadAllOf(body), "");  // closed without an answer
  // The count may follow the close by a moment.
  for (int i = 0; i < 200 && server->Stats().timed_out < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(server->Stats().timed_out, 2u);
  ::close(head);
  ::close(body);
  EXPECT_EQ(Call("after").status, 200);
}

// Threads of `uid` alive on this machine, as RLIMIT_NPROC counts them.
long ThreadsOfUser(uid_t uid) {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "status");
    std::string line;
    long threads = 0;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.rfind("Uid:", 0) == 0) mine = std::atol(line.c_str() + 4) == static_cast<long>(uid);
      if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
    }
    if (mine) n += threads;
  }
  return n;
}

TEST_F(BridgeLimitsTest, WhenNoThreadCanBeStartedRequestsAreRefusedAndTheProcessLives) {
  constexpr uid_t kNobody = 65534;
  int ports[2], release[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(release), 0);
  const long others = ThreadsOfUser(kNobody);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server's user may run its main thread, the polling thread and one
    // worker; every further thread fails to start.
    ::close(ports[0]);
    ::close(release[1]);
    rlimit lim{static_cast<rlim_t>(others + 3), static_cast<rlim_t>(others + 3)};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(77);
    app::MethodTable t;
    t.Bind("Echo", [](std::string s) { return s; });
    HttpLimits l;
    l.body_timeout = 30s;
    BridgeServer s(t, "child-token-0123456789abcdef0123456789", l);
    if (!s.Listen(0)) ::_exit(3);
    int port = s.port();
    (void)!::write(ports[1], &port, sizeof port);
    char c;
    (void)!::read(release[0], &c, 1);
    s.Stop();
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(release[0]);
  int port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const std::string tok = "child-token-0123456789abcdef0123456789";
  auto call = [&] {
    int fd = Dial(port);
    std::string body = R"({"method":"Echo","args":["n"]})";
    SendText(fd, "POST /api/call HTTP/1.1\r\nX-Quillbay-Token: " + tok + "\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string got = ReadAllOf(fd);
    ::close(fd);
    return got.substr(0, 12);
  };
  EXPECT_EQ(call(), "HTTP/1.1 200");  // starts the one worker
  // An admitted request whose body never comes holds that worker...
  int hold = Dial(port);
  SendText(hold, "POST /api/call HTTP/1.1\r\nX-Quillbay-Token: " + tok + "\r\nContent-Length: 50\r\n\r\n");
  std::string busy;
  for (int i = 0; i < 50 && busy != "HTTP/1.1 503"; ++i) busy = call();
  // ...and the next one, with no thread to be had, is refused politely.
  EXPECT_EQ(busy, "HTTP/1.1 503");
  ::close(hold);
  std::string again;
  for (int i = 0; i < 100 && again != "HTTP/1.1 200"; ++i) {
    again = call();
    if (again != "HTTP/1.1 200") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again, "HTTP/1.1 200");
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot change user here";
  EXPECT_TRUE(WIFEXITED(status)) << "the server process died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ports[0]);
}

}  // namespace
}  // namespace qb::web
