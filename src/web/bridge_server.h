// The App over HTTP on 127.0.0.1, for browser tests and local debugging:
// the embedded front end, POST /api/call, GET /api/events (Server-Sent
// Events) and POST /api/test/next-directory. A random token made at start is
// required on every /api/ request (header "X-Quillbay-Token", or query
// "token" for the event stream, which EventSource cannot give headers), and
// is checked on the request head before any body is read, so no other local
// program can drive the App or make it buffer. The page's assets are the
// public bundle and need no credential; no cookie ever carries the token,
// since browsers send 127.0.0.1 cookies to every port.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/method_table.h"
#include "app/shell.h"
#include "web/http_server.h"

namespace qb::web {

class BridgeServer final : public app::Shell {
 public:
  explicit BridgeServer(const app::MethodTable& table, std::string token = "", HttpLimits limits = {});
  ~BridgeServer() override;

  Status Listen(int port);
  void Stop();
  int port() const { return server_.port(); }
  HttpStats Stats() { return server_.Stats(); }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string PageURL() const;

  // Shell
  void Emit(std::string_view name, const std::optional<Json>& payload) override;
  void Hide() override;
  void Show() override;
  Result<std::string> ChooseDirectory(std::string_view title) override;
  void OpenURL(const std::string& url) override;

 private:
  // Runs on the request head alone: refuses what needs no body read.
  std::optional<HttpResponse> Gate(const HttpRequest& req) const;
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse HandleCall(const HttpRequest& req);
  HttpResponse HandleEvents();
  bool Authorized(const HttpRequest& req) const;

  const app::MethodTable& table_;
  std::string token_;
  HttpServer server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_seq_ = 0;              // sequence number of the next event
  std::deque<std::string> events_;     // recent encoded events
  uint64_t first_seq_ = 0;             // sequence number of events_.front()
  std::deque<std::string> next_dirs_;  // answers for the folder chooser
};

}  // namespace qb::web
