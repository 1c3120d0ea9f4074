// The team server's HTTP listener: cpp-httplib with TLS from OpenSSL when a
// certificate is given, a cap on open connections, read and write timeouts,
// a request body bound and one log line per request (never the token).
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "teamserver/api.h"
#include "teamserver/capped_queue.h"

namespace qb::teamserver {

struct ServeOptions {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0 picks a free port
  std::string tls_cert;
  std::string tls_key;
  size_t max_connections = 256;
  size_t max_body_bytes = 8u << 20;
  int read_timeout_sec = 10;
  int write_timeout_sec = 10;
  bool cache_feed = true;
  bool log_requests = true;
};

// "HOST:PORT", "[::1]:PORT" or ":PORT".
Status ParseListen(std::string_view text, ServeOptions& out);

class HttpServer {
 public:
  HttpServer(Store& store, ServeOptions opts);
  ~HttpServer();

  // Binds and starts serving on a thread of its own; returns the port.
  Result<int> Start();
  // Serves on the calling thread until Stop().
  void Wait();
  // Serves on a thread of its own; returns once requests are accepted.
  void ServeInBackground();
  void Stop();
  std::string Url() const;

 private:
  ServeOptions opts_;
  Api api_;
  std::unique_ptr<httplib::Server> svr_;
  std::unique_ptr<CappedQueue> queue_;  // the library gets a forwarding proxy
  std::thread thread_;
  int port_ = 0;
};

}  // namespace qb::teamserver
