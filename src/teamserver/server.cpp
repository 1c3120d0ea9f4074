/*
 * Configures a cpp-httplib server from ServeOptions, binds it and runs its accept loop. Start must
 * succeed first: it builds the server, sets limits and handlers, registers the API routes and
 * binds, but accepts nothing. Wait then serves on the calling thread, or ServeInBackground on a
 * new one, until Stop ends the loop. Per request, the pre-routing handler stores a start time that
 * the logger reads on the same thread.
 */
#include "teamserver/server.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/json.h"
#include "core/log.h"
#include "teamserver/records.h"

namespace qb::teamserver {

namespace {
// Per thread because each worker handles one request at a time; the zero value means no request
// has been routed since the last log line.
thread_local std::chrono::steady_clock::time_point t_request_start;

// The library deletes the queue it is given when its accept loop ends; the
// real queue stays ours so that Stop() can always reach it.
class QueueProxy : public httplib::TaskQueue {
 public:
  explicit QueueProxy(CappedQueue& q) : q_(q) {}
  void enqueue(std::function<void()> fn) override { q_.enqueue(std::move(fn)); }
  void shutdown() override { q_.shutdown(); }

 private:
  CappedQueue& q_;
};
}  // namespace

// Writes to out only after every check has passed, so a bad text leaves the options as they were.
Status ParseListen(std::string_view text, ServeOptions& out) {
  // Splits at the last colon because an IPv6 host has colons of its own: "[::1]:8787" gives
  // "[::1]" and "8787", and the brackets are then dropped.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("--listen wants ADDR:PORT");
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int p = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The pointer test refuses trailing characters such as "80x"; an empty port already fails in
  // from_chars.
  if (ec != std::errc() || ptr != port.data() + port.size() || p < 0 || p > 65535)
    return Fail("--listen: bad port: " + std::string(port));
  // ":9000" therefore listens on loopback only, not on all interfaces.
  out.host = host.empty() ? "127.0.0.1" : std::string(host);
  out.port = p;
  return {};
}

// opts_ is declared before api_ and so is initialised first; api_ must read opts_, as opts has
// been moved from.
HttpServer::HttpServer(Store& store, ServeOptions opts) : opts_(std::move(opts)), api_(store, opts_.cache_feed) {}

// Destroying a thread that is still joinable would end the process, so the loop is stopped and
// joined first.
HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Start() {
  if (!opts_.tls_cert.empty() || !opts_.tls_key.empty()) {
    if (opts_.tls_cert.empty() || opts_.tls_key.empty()) return Fail("--tls-cert and --tls-key go together");
    auto tls = std::make_unique<httplib::SSLServer>(opts_.tls_cert.c_str(), opts_.tls_key.c_str());
    // The constructor reports nothing itself; a bad certificate or key shows only here.
    if (!tls->is_valid()) return Fail("cannot load the TLS certificate or key");
    svr_ = std::move(tls);
  } else {
    svr_ = std::make_unique<httplib::Server>();
  }
  queue_ = std::make_unique<CappedQueue>(opts_.max_connections);
  // The library owns and deletes what this returns, hence a fresh proxy and not queue_ itself.
  svr_->new_task_queue = [this] { return new QueueProxy(*queue_); };
  svr_->set_read_timeout(opts_.read_timeout_sec, 0);
  svr_->set_write_timeout(opts_.write_timeout_sec, 0);
  svr_->set_keep_alive_timeout(std::min(5, opts_.read_timeout_sec));
  svr_->set_keep_alive_max_count(1000);
  svr_->set_payload_max_length(opts_.max_body_bytes);
  svr_->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_request_start = std::chrono::steady_clock::now();
    // Unhandled lets normal routing go on.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Errors the library answers itself (404, 413, 400) get a JSON body too.
  svr_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The handler also runs for error answers the API has already filled in; those keep their
    // body.
    if (!res.body.empty() || res.content_length_ > 0) return;
    std::string text = res.status == 404   ? "not found"
                       : res.status == 413 ? "request body too large"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    res.set_content(DumpJson(ErrorJson(text)), "application/json");
  });
  // The client gets a fixed text, so details of the exception do not leave the server.
  svr_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(DumpJson(ErrorJson("internal error")), "application/json");
  });
  if (opts_.log_requests) {
    // Path and status only: the token travels in a header and is never logged.
    svr_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Requests the library refused before routing have no start time.
      std::string took = "-";
      if (t_request_start != std::chrono::steady_clock::time_point{}) {
        took = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - t_request_start)
                                  .count()) +
               "us";
        // Cleared so that a later request on this thread, refused before routing, logs "-" and not
        // a time measured from this one.
        t_request_start = {};
      }
      // Keeps one long path from flooding the log: 250 bytes become the first 200 plus "...".
      std::string path = req.path.size() > 200 ? req.path.substr(0, 200) + "..." : req.path;
      Logf("team-server: {} {} {} {} {} {}", req.remote_addr, req.method, path, res.status,
           res.content_length_ ? res.content_length_ : res.body.size(), took);
    });
  }
  // Routes go in before the accept loop can run, so no early request meets an empty table.
  api_.Register(*svr_);
  if (opts_.port == 0) {
    // The system picks the port; keeping it in port_ lets Url() report the real one instead of 0.
    port_ = svr_->bind_to_any_port(opts_.host);
    if (port_ < 0) return Fail("cannot listen on " + opts_.host);
  } else {
    if (!svr_->bind_to_port(opts_.host, opts_.port)) {
      return Fail("cannot listen on " + opts_.host + ":" + std::to_string(opts_.port));
    }
    port_ = opts_.port;
  }
  return port_;
}

void HttpServer::Wait() { svr_->listen_after_bind(); }

// Polls until the accept loop is up, so a caller may connect as soon as this returns. Needs a
// successful Start.
void HttpServer::ServeInBackground() {
  thread_ = std::thread([this] { Wait(); });
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing before Start, and may be called again, as the destructor does: the thread is joined
// only once.
void HttpServer::Stop() {
  if (!svr_) return;
  if (queue_) queue_->Release();
  svr_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::Url() const {
  std::string host = opts_.host.find(':') != std::string::npos ? "[" + opts_.host + "]" : opts_.host;
  return std::string(opts_.tls_cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port_);
}

}  // namespace qb::teamserver
