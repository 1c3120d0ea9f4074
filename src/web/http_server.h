// A minimal HTTP/1.1 server for the loopback bridge: one thread per
// connection, keep-alive, Content-Length bodies only (bounded), and
// long-lived streamed responses for Server-Sent Events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();

  // Binds 127.0.0.1:port (0 picks one) and starts accepting.
  Status Listen(int port);
  int port() const { return port_; }
  // Stops accepting and shuts every open connection down.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  HttpHandler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<int> open_fds_;
  int active_ = 0;  // connection threads still running
};

std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace qb::web
