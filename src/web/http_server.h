// A small HTTP/1.1 server for the loopback bridge, built to hold when other
// local programs misbehave. One thread polls every connection whose request
// head is still arriving; a request goes to a bounded pool of workers only
// once its head is complete and the gate has admitted it, so a connection
// that never authenticates costs a few kilobytes and no thread, and nothing
// is allocated from a Content-Length before the gate says yes. Keep-alive,
// Content-Length bodies only (bounded), and long-lived streamed responses for
// Server-Sent Events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace qb::web {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded path, without the query
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
};

// A connection handed to a streaming handler; Write fails once the peer is gone.
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view data);

 private:
  int fd_;
  std::mutex mu_;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the server sends the status and headers without a length and
  // hands the connection to this function; the connection closes after it.
  std::function<void(StreamWriter&)> stream;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Sees a request with its head only (no body yet). A response is sent at once
// and the connection closed, without reading the body; nothing admits it.
using HttpGate = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpLimits {
  size_t max_connections = 128;  // open sockets; past it the oldest unfinished head is dropped
  size_t max_workers = 32;       // threads serving admitted requests
  size_t max_head_bytes = 32 * 1024;
  size_t max_body_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds head_timeout{10'000};  // a whole request head, or keep-alive idle
  std::chrono::milliseconds body_timeout{30'000};  // a whole body, once admitted
  std::chrono::milliseconds send_timeout{30'000};  // one blocked send of a response
};

// Counters for tests and the soak report.
struct HttpStats {
  size_t open = 0;       // sockets open now
  size_t workers = 0;    // worker threads alive
  size_t refused = 0;    // answered 503 (at the cap, or no worker could be had)
  size_t timed_out = 0;  // heads or bodies that did not arrive in time
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpGate gate = {}, HttpLimits limits = {});
  ~HttpServer();

  // Binds 127.0.0.1:port (0 picks one) and starts accepting.
  Status Listen(int port);
  int port() const { return port_; }
  // Stops accepting and shuts every open connection down.
  void Stop();
  HttpStats Stats();

 private:
  struct Pending;
  struct Job;
  void PollLoop();
  void Admit(Pending&& p);
  bool Dispatch(Job&& job);
  void WorkerLoop();
  // Serves one admitted request; returns whether the connection stays open.
  bool Serve(Job& job);
  void Wake();

  HttpHandler handler_;
  HttpGate gate_;
  HttpLimits limits_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread poll_thread_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<Job> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_workers_ = 0;
  std::vector<int> busy_fds_;         // connections a worker holds
  std::vector<Pending> returned_;     // kept-alive connections back from workers
  size_t open_ = 0;
  size_t refused_ = 0;
  size_t timed_out_ = 0;
};

}  // namespace qb::web
