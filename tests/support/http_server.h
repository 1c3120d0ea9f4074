// A tiny HTTP/1.1 server on 127.0.0.1 for tests: an ephemeral port, one thread
// per connection (at most 64 open at once), one request per connection ("Connection: close"),
// and a handler callback that may run on several threads at once. Replies can
// stall before or after their headers so clients' time limits can be tested;
// a stalled reply ends when the client hangs up or the server stops.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qb::testing {

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before "?"
  std::string query;   // after "?", "" if none
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool stall_before_headers = false;  // send nothing, hold the connection
  bool stall_after_headers = false;   // send status and headers, then hold

  static TestResponse Text(int status, std::string body) {
    TestResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class HttpTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;
  static constexpr size_t kMaxConnections = 64;

  explicit HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    if (::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HttpTestServer() { Stop(); }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void Stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> l(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<TestRequest> requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_.size();
  }

 private:
  void AcceptLoop() {
    while (!stopping_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      if (active_.load() >= kMaxConnections) {
        ::close(c);
        continue;
      }
      ++active_;
      workers_.emplace_back([this, c] {
        Serve(c);
        ::close(c);
        --active_;
      });
    }
  }

  // Waits until the peer hangs up or the server stops.
  void Hold(int c) {
    char buf[256];
    while (!stopping_.load()) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r > 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
      }
    }
  }

  static bool SendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReadRequest(int c, TestRequest& req) {
    std::string buf;
    char chunk[4096];
    size_t head_end = std::string::npos;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (stopping_.load() || buf.size() > (1u << 20)) return false;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, head_end);
    std::string rest = buf.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    size_t want = static_cast<size_t>(std::strtoull(req.Header("content-length").c_str(), nullptr, 10));
    while (rest.size() < want) {
      if (stopping_.load()) return false;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      rest.append(chunk, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, want);
    return true;
  }

  void Serve(int c) {
    TestRequest req;
    if (!ReadRequest(c, req)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    TestResponse resp = handler_(req);
    if (resp.stall_before_headers) {
      Hold(c);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Status\r\n";
    bool has_length = false;
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (lk == "content-length") has_length = true;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (resp.stall_after_headers) {
      SendAll(c, out);
      Hold(c);
      return;
    }
    out += resp.body;
    SendAll(c, out);
    ::shutdown(c, SHUT_WR);
    Hold(c);  // until the client has read everything and closed
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> active_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<TestRequest> requests_;
};

}  // namespace qb::testing
