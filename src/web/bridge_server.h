// The App over HTTP on 127.0.0.1, for browser tests and local debugging:
// the embedded front end, POST /api/call, GET /api/events (Server-Sent
// Events) and POST /api/test/next-directory. A random token made at start is
// required on every request (query "token" or header "X-Quillbay-Token"; the
// page's own asset requests carry it as a same-site cookie set when the page
// is loaded with it), so no other local page can drive the App.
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
  explicit BridgeServer(const app::MethodTable& table, std::string token = "");
  ~BridgeServer() override;

  Status Listen(int port);
  void Stop();
  int port() const { return server_.port(); }
  const std::string& token() const { return token_; }
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string PageURL() const;

  // Shell
  void Emit(std::string_view name, const std::optional<Json>& payload) override;
  void Hide() override;
  void Show() override;
  Result<std::string> ChooseDirectory(std::string_view title) override;
  void OpenURL(const std::string& url) override;

  // What the page asked the desktop for, for tests.
  std::vector<std::string> OpenedURLs();

 private:
  HttpResponse Handle(const HttpRequest& req);
  HttpResponse HandleCall(const HttpRequest& req);
  HttpResponse HandleEvents();
  bool Authorized(const HttpRequest& req, bool allow_cookie) const;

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
  std::vector<std::string> opened_;
};

}  // namespace qb::web
