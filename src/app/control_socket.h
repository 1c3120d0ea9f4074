// The running program's side of the control channel (control_protocol.h):
// accepts connections from this user only and answers each request with the
// method table, on a small fixed set of threads. Connections beyond the cap
// are closed at once; a peer that stalls is dropped after the I/O timeout.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/unique_fd.h"
#include "core/worker_pool.h"

namespace qb::app {

class App;
class MethodTable;

struct ControlSocketOptions {
  size_t workers = 2;
  size_t max_connections = 16;  // accepted and not yet answered
  int io_timeout_ms = 5000;     // for reading the request and writing the reply
  size_t max_request_bytes = 0; // 0: kMaxControlRequestBytes
};

class ControlSocket {
 public:
  explicit ControlSocket(const MethodTable& table, ControlSocketOptions opts = {});
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Binds `path` (its directory made private first) and starts serving. A
  // stale socket left by a crash is replaced; a live one is an error.
  Status Listen(const std::string& path);
  // Stops accepting, finishes the requests in hand, removes the socket file.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(UniqueFd fd);

  const MethodTable& table_;
  ControlSocketOptions opts_;
  std::string path_;
  ino_t inode_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> in_hand_{0};
  std::unique_ptr<WorkerPool> pool_;
  std::thread acceptor_;
};

// Serves the control socket for as long as the App runs: binds it at the
// end of the start hook and closes it first in the shutdown hook. A failure
// to bind is logged; the program runs on without it.
void ServeControlSocket(App& app, const MethodTable& table);

}  // namespace qb::app
