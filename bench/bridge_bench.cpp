// Round trip of a trivial bound method (GetVersion): straight through the
// method table, and over the loopback HTTP bridge on one keep-alive
// connection, as the browser page makes it. Prints median and 99th percentile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/method_table.h"
#include "bench_util.h"
#include "web/bridge_server.h"

namespace {

struct Stats {
  double median_us, p99_us;
};

Stats Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// One HTTP/1.1 exchange on an open keep-alive connection.
bool Exchange(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return false;
  buf.clear();
  size_t need = std::string::npos;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    size_t he = buf.find("\r\n\r\n");
    if (he != std::string::npos && need == std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      need = he + 4 + std::stoul(buf.substr(cl + 16));
    }
    if (need != std::string::npos && buf.size() >= need) return true;
  }
}

}  // namespace

int main() {
  const int n = qb::bench::RunsFromEnv(2000);
  qb::app::App app;
  qb::app::MethodTable table;
  qb::app::BindAll(app, table);

  std::vector<double> direct;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = table.Call("GetVersion", qb::Json::array());
    direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) return 1;
  }

  qb::web::BridgeServer server(table);
  if (!server.Listen(0)) return 1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  std::string body = R"({"method":"GetVersion","args":[]})";
  std::string req = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillbay-Token: " + server.token() +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  std::string buf;
  std::vector<double> http;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Exchange(fd, req, buf)) return 1;
    http.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  server.Stop();
  Stats d = Summarise(direct), h = Summarise(http);
  std::printf("bridge round trip (GetVersion, %d calls)\n", n);
  std::printf("  method table : median %8.1f us   p99 %8.1f us\n", d.median_us, d.p99_us);
  std::printf("  HTTP bridge  : median %8.1f us   p99 %8.1f us\n", h.median_us, h.p99_us);
  return 0;
}
