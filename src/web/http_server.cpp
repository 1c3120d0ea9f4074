/*
 * Serves HTTP/1.x on the loopback address with one polling thread and a pool of workers that grows
 * on demand. The polling thread accepts connections and collects request heads; Admit parses a
 * complete head, asks the gate and hands a Job to a worker through Dispatch. The worker reads the
 * body, runs the handler and sends the answer, then closes the connection or gives it back through
 * returned_ for its next request. A connection thus has one owner at a time, and whoever closes it
 * also lowers open_. The mutex guards the queues, worker list and counters.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "core/hex.h"
#include "core/paths.h"
#include "core/unique_fd.h"

namespace qb::web {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAcceptBurst = 64;  // accepts per poll round, so heads already sent get read in between

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// A send may take only part of the data, so it repeats until nothing is left. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that could end the process. On a worker's socket
// a send timeout arrives as EAGAIN and counts as failure.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its key or value. "a=1&b&a=2"
// gives a = "1" and b = "": emplace keeps the first of equal keys, and a key without "=" has an
// empty value. Empty keys are dropped.
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    std::string_view kv = q.substr(i, j - i);
    size_t eq = kv.find('=');
    std::string k = PercentDecode(kv.substr(0, eq), true);
    std::string v = eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1), true);
    if (!k.empty()) out.emplace(std::move(k), std::move(v));
    i = j + 1;
  }
  return out;
}

}  // namespace

// ParseHead stores names in lower case, so the argument must be lower case too. An absent header
// and an empty one look the same to the caller.
std::string HttpRequest::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

bool StreamWriter::Write(std::string_view data) {
  // Held for the whole write, so pieces written from several threads do not mix.
  std::lock_guard g(mu_);
  return SendAll(fd_, data);
}

namespace {

// Sends a short answer from the polling thread without ever blocking on it,
// then closes: a peer that does not read simply loses it.
void RefuseAndClose(int fd, int status, std::string_view text) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                                "Connection: close\r\n\r\n{}",
                                status, Reason(status), text.size(), text);
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// The status line and headers of `resp`, its length included.
std::string Head(const HttpResponse& resp, bool keep) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\n", resp.body.size());
  out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

std::string Serialize(const HttpResponse& resp, bool keep) { return Head(resp, keep) + resp.body; }

// Sends the head and then the body, gathered by the kernel: a large body (a
// whole scan) is not copied behind the head first.
bool SendHeadAndBody(int fd, const std::string& head, const std::string& body) {
  // sendmsg only reads from these buffers; the casts are there because iovec has no const form.
  struct iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                         {const_cast<char*>(body.data()), body.size()}};
  struct iovec* at = iov;
  size_t count = body.empty() ? 1 : 2;
  while (count > 0) {
    struct msghdr msg{};
    msg.msg_iov = at;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<size_t>(n);
    // Steps over the parts that went out whole, then moves into the one sent partly. With a head
    // of 100 bytes, a body of 1000 and 300 sent, the head is passed, 200 remain to be skipped, and
    // the next call starts at body byte 200 with 800 left.
    while (count > 0 && sent >= at->iov_len) {
      sent -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + sent;
      at->iov_len -= sent;
    }
  }
  return true;
}

// Parses a request head (without its blank line). Fails on a malformed
// request line or Content-Length; sets `keep` from the version and header.
bool ParseHead(std::string_view head, HttpRequest& req, size_t& body_len, bool& keep) {
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // First and last space bound the target; a line with fewer than two spaces, or with an empty
  // method, is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1 || s1 == 0) return false;
  req.method = std::string(line.substr(0, s1));
  req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  std::string_view version = line.substr(s2 + 1);
  if (!HasPrefix(version, "HTTP/1.") || req.target.empty()) return false;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t c = h.find(':');
    if (c == std::string_view::npos) continue;
    req.headers[Lower(TrimSpace(h.substr(0, c)))] = std::string(TrimSpace(h.substr(c + 1)));
  }
  size_t q = req.target.find('?');
  req.path = PercentDecode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) req.query = ParseQuery(std::string_view(req.target).substr(q + 1));
  body_len = 0;
  if (auto cl = req.Header("content-length"); !cl.empty()) {
    // Eighteen digits stay below the 64-bit limit, so stoull cannot overflow or throw. Signs and
    // blanks inside the value are refused as well.
    if (cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) return false;
    body_len = std::stoull(cl);
  }
  // Only HTTP/1.1 keeps the connection open by default here; a 1.0 client gets one answer per
  // connection.
  keep = version == "HTTP/1.1" && Lower(req.Header("connection")) != "close";
  return true;
}

// Bounds a wait to 0..1000 ms, so loops look at stopping_ at least once a second. Fractions are
// cut off: 0.4 ms left gives 0, hence 0 alone does not prove that the deadline has passed.
int MillisUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1000));
}

}  // namespace

// A connection waiting for a complete head. It belongs to the polling thread, or sits in returned_
// on its way back there.
struct HttpServer::Pending {
  int fd = -1;
  std::string buf;  // bytes of the next request read so far
  Clock::time_point deadline;
};

// One admitted request with its connection, owned by jobs_ and then by the worker that takes it.
struct HttpServer::Job {
  int fd = -1;
  HttpRequest req;
  std::string rest;  // bytes after the head: the body's start, maybe a next request
  size_t body_len = 0;
  bool keep = false;
};

HttpServer::HttpServer(HttpHandler handler, HttpGate gate, HttpLimits limits)
    : handler_(std::move(handler)), gate_(std::move(gate)), limits_(limits) {}

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::Listen(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(fmt::format("socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return Fail(fmt::format("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno)));
  // Reads the bound address back, because port 0 lets the system choose the port.
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd.release();
  // Started last, since PollLoop uses both descriptors at once. If no thread can be made, both are
  // closed here because fd has already given up the socket.
  try {
    poll_thread_ = std::thread([this] { PollLoop(); });
  } catch (const std::exception& e) {
    ::close(listen_fd_);
    ::close(wake_fd_);
    listen_fd_ = wake_fd_ = -1;
    return Fail(fmt::format("start server thread: {}", e.what()));
  }
  return {};
}

// Makes the poll call return early, for a stop or for a connection handed back.
void HttpServer::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void HttpServer::Stop() {
  // Only the first call does the work; later ones return at once.
  if (stopping_.exchange(true)) return;
  Wake();
  // Joined before the workers, so that nothing can be dispatched or added to workers_ while they
  // are being shut down.
  if (poll_thread_.joinable()) poll_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(mu_);
    // Unblocks workers waiting in a read or send. The descriptors stay open, as each worker closes
    // its own.
    for (int fd : busy_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& p : returned_) ::close(p.fd);
    open_ -= returned_.size();
    returned_.clear();
    // Joining happens outside the lock, because a finishing worker needs mu_ to close its
    // connection.
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

HttpStats HttpServer::Stats() {
  std::lock_guard g(mu_);
  return HttpStats{open_, workers_.size(), refused_, timed_out_};
}

void HttpServer::PollLoop() {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  auto drop = [this](int fd, int status, std::string_view text) {
    RefuseAndClose(fd, status, text);
    std::lock_guard g(mu_);
    --open_;
  };
  // Reads what is there without blocking; false once the connection is gone
  // or sent more head than allowed (it is then closed).
  auto read_some = [&](Pending& p) {
    char chunk[8192];
    for (;;) {
      // A connection given back by a worker is still in blocking mode, so each read must ask not
      // to wait.
      ssize_t n = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        p.buf.append(chunk, static_cast<size_t>(n));
        if (p.buf.find("\r\n\r\n") != std::string::npos) return true;
        if (p.buf.size() > limits_.max_head_bytes) {
          drop(p.fd, 431, "request head too large\n");
          return false;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      ::close(p.fd);
      std::lock_guard g(mu_);
      --open_;
      return false;
    }
  };
  // A complete head goes on to Admit, and anything less keeps waiting. Calling it for returned
  // connections matters: the next request may already be in the buffer, and poll would not report
  // bytes that have been read.
  auto settle = [&](Pending&& p, std::vector<Pending>& into) {
    if (p.buf.find("\r\n\r\n") != std::string::npos) Admit(std::move(p));
    else into.push_back(std::move(p));
  };

  while (!stopping_) {
    std::vector<Pending> back;
    {
      std::lock_guard g(mu_);
      back.swap(returned_);
    }
    for (auto& p : back) {
      // Each request on a kept connection gets a new head timeout, which also limits how long it
      // may sit idle.
      p.deadline = Clock::now() + limits_.head_timeout;
      settle(std::move(p), pending);
    }

    // Slots 0 and 1 are the listener and the wake descriptor; pending[i] is at i + 2. So pending
    // must not change between here and the loop that reads the results.
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    Clock::time_point next = Clock::now() + std::chrono::seconds(1);
    for (const auto& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    int r = ::poll(fds.data(), fds.size(), MillisUntil(next));
    if (r < 0 && errno != EINTR) break;
    if (stopping_) break;
    // Reading resets the counter; otherwise poll would return at once every time.
    if (fds[1].revents) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }

    const auto now = Clock::now();
    std::vector<Pending> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (fds[i + 2].revents) {
        if (read_some(p)) settle(std::move(p), still);
      } else if (now >= p.deadline) {
        drop(p.fd, 408, "request head not received in time\n");
        std::lock_guard g(mu_);
        ++timed_out_;
      } else {
        still.push_back(std::move(p));
      }
    }
    pending.swap(still);

    if (!(fds[0].revents & POLLIN)) continue;
    for (size_t k = 0; k < kAcceptBurst; ++k) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;  // EAGAIN, or out of descriptors: the next round tries again
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      bool full;
      {
        std::lock_guard g(mu_);
        // Checked and counted under one lock, as workers lower open_ at the same time.
        full = open_ >= limits_.max_connections;
        if (!full) ++open_;
      }
      if (full) {
        // At the cap the connection that has waited longest for its head
        // makes room: an honest client sends its head at once, so the ones
        // that linger are the ones that hold sockets without asking.
        if (pending.empty()) {
          RefuseAndClose(fd, 503, "too many connections\n");
          std::lock_guard g(mu_);
          ++refused_;
          continue;
        }
        // The earliest deadline marks the longest wait, since all get the same timeout. open_
        // stays as it is: the new connection takes over the closed one's place in the count.
        auto oldest = std::min_element(pending.begin(), pending.end(),
                                       [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
        RefuseAndClose(oldest->fd, 503, "too many connections\n");
        pending.erase(oldest);
        std::lock_guard g(mu_);
        ++refused_;
      }
      Pending p{fd, {}, Clock::now() + limits_.head_timeout};
      // Tried at once, because the head has often arrived with the connection and can then skip a
      // poll round.
      if (read_some(p)) settle(std::move(p), pending);
    }
  }
  // Connections that workers gave back after the last round are not in this list; Stop closes
  // those.
  for (auto& p : pending) ::close(p.fd);
  std::lock_guard g(mu_);
  open_ -= pending.size();
}

// Takes over a connection whose head is complete. Each path either passes it to a worker or closes
// it and lowers open_. It runs on the polling thread, so the gate must be quick and refusals are
// sent without waiting.
void HttpServer::Admit(Pending&& p) {
  const size_t head_end = p.buf.find("\r\n\r\n");
  Job job;
  job.fd = p.fd;
  if (!ParseHead(std::string_view(p.buf).substr(0, head_end), job.req, job.body_len, job.keep)) {
    RefuseAndClose(p.fd, 400, "bad request\n");
    std::lock_guard g(mu_);
    --open_;
    return;
  }
  auto refuse = [&](int status, std::string_view text) {
    RefuseAndClose(p.fd, status, text);
    std::lock_guard g(mu_);
    --open_;
  };
  // The body's end is found by Content-Length alone, so a transfer coding cannot be read.
  if (!job.req.Header("transfer-encoding").empty()) return refuse(501, "chunked bodies are not accepted\n");
  if (gate_) {
    std::optional<HttpResponse> answer;
    try {
      answer = gate_(job.req);
    } catch (const std::exception&) {
      answer = HttpResponse{500, {}, "internal error\n", {}};
    }
    if (answer) {
      // The connection always closes after a gate answer, as its body may still be on the way and
      // would be taken for the next request.
      std::string out = Serialize(*answer, false);
      (void)::send(p.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(p.fd);
      std::lock_guard g(mu_);
      --open_;
      return;
    }
  }
  // Comes after the gate, so a request the gate refuses gets that answer and not 413.
  if (job.body_len > limits_.max_body_bytes) return refuse(413, "payload too large\n");
  // Skips the four bytes of the blank line; what follows may already hold body bytes.
  job.rest = p.buf.substr(head_end + 4);
  if (!Dispatch(std::move(job))) {
    RefuseAndClose(p.fd, 503, "server busy\n");
    std::lock_guard g(mu_);
    --open_;
    ++refused_;
  }
}

bool HttpServer::Dispatch(Job&& job) {
  std::lock_guard g(mu_);
  // Jobs already queued have a claim on the idle workers. With two idle and two queued, both are
  // spoken for and a third job needs a new thread. No job thus waits behind a long event stream;
  // at the worker limit it is refused instead.
  if (idle_workers_ <= jobs_.size()) {
    if (workers_.size() >= limits_.max_workers) return false;
    try {
      workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::exception&) {
      // No thread to be had (process or user limit): this request is turned
      // away and the workers already running keep serving.
      return false;
    }
  }
  // Listed from the moment of queueing, so Stop can reach the connection whether or not a worker
  // has taken it.
  busy_fds_.push_back(job.fd);
  jobs_.push_back(std::move(job));
  work_cv_.notify_one();
  return true;
}

// Holds mu_ except while serving, so idle_workers_ and jobs_ agree whenever Dispatch compares
// them.
void HttpServer::WorkerLoop() {
  std::unique_lock g(mu_);
  for (;;) {
    ++idle_workers_;
    work_cv_.wait(g, [this] { return stopping_ || !jobs_.empty(); });
    --idle_workers_;
    // The wait ends with an empty queue only when stopping. Jobs still queued then are taken and
    // closed unserved.
    if (jobs_.empty()) return;  // stopping
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    g.unlock();
    bool keep = !stopping_ && Serve(job);
    g.lock();
    // Removed before the close: the system may reuse the number at once, and Stop would then shut
    // down a stranger's connection.
    std::erase(busy_fds_, job.fd);
    if (keep && !stopping_) {
      // The leftover bytes go back as the start of the next request. PollLoop sets the deadline
      // when it collects the entry.
      returned_.push_back(Pending{job.fd, std::move(job.rest), {}});
      Wake();
    } else {
      ::close(job.fd);
      --open_;
    }
  }
}

// Handles one request and returns true only if the connection can carry another. The caller closes
// it otherwise.
bool HttpServer::Serve(Job& job) {
  const int fd = job.fd;
  // Workers may block, so the socket leaves non-blocking mode and sends wait for a slow reader,
  // bounded by SO_SNDTIMEO.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limits_.send_timeout).count());
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  // One deadline for the whole body, so a trickle of single bytes does not extend it.
  const auto deadline = Clock::now() + limits_.body_timeout;
  char chunk[16384];
  while (job.rest.size() < job.body_len) {
    pollfd p{fd, POLLIN, 0};
    int left = MillisUntil(deadline);
    if (left == 0 && Clock::now() >= deadline) {
      std::lock_guard g(mu_);
      ++timed_out_;
      return false;
    }
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || stopping_) return false;
    if (r == 0) continue;
    // Asks for no more than the body still lacks, leaving a following request in the socket.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, job.body_len - job.rest.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    job.rest.append(chunk, static_cast<size_t>(n));
  }
  // With a body length of 10 and 14 bytes in rest, 10 become the body and 4 stay for the next
  // request.
  job.req.body = job.rest.substr(0, job.body_len);
  job.rest.erase(0, job.body_len);

  HttpResponse resp;
  try {
    resp = handler_(job.req);
  } catch (const std::exception&) {
    resp = HttpResponse{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal error\n", {}};
  }
  if (resp.stream) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // A stream has no known length, so closing the connection marks its end. That is why this
    // branch returns false whatever the client asked for.
    out += "Connection: close\r\n\r\n";
    if (SendAll(fd, out)) {
      StreamWriter w(fd);
      resp.stream(w);
    }
    return false;
  }
  // A failed or partial send also ends the connection, since the client could not tell where the
  // next answer begins.
  return SendHeadAndBody(fd, Head(resp, job.keep), resp.body) && job.keep;
}

}  // namespace qb::web
