/*
 * Answers a browser's requests with embedded assets or method-table calls, and pushes App events
 * out as a Server-Sent Events stream. The HTTP server calls Gate on a request's head and Handle
 * once the body is in; Handle passes calls to HandleCall and subscriptions to HandleEvents. Emit
 * numbers events and appends them to a bounded queue, which every open stream reads at its own
 * position. One mutex guards the queue, the stop flag and the folder answers, and Stop must end
 * the streams before it waits for the server's threads.
 */
#include "web/bridge_server.h"

#include <chrono>

#include <fmt/format.h>

#include "core/embedded_assets.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/uuid.h"

namespace qb::web {

namespace {

constexpr size_t kMaxQueuedEvents = 1024;

std::string NewToken() {
  unsigned char b[24];
  RandomBytes(b, sizeof b);
  return HexEncode(b, sizeof b);
}

// Compares without leaking the position of the first difference.
bool SameSecret(std::string_view a, std::string_view b) {
  // Differing lengths return early. For equal lengths the loop visits every byte and ORs the
  // differences together, so d stays 0 only if all bytes match.
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Every JSON request body is parsed here, and only here.
Json ParseRequestBody(const HttpRequest& req) { return ParseJson(req.body); }

HttpResponse JsonResponse(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = DumpJson(body);
  return r;
}

HttpResponse Plain(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

}  // namespace

// An empty token is replaced by a random one of 48 hex digits. The callbacks capture this, which
// is fine here because no server thread runs before Listen.
BridgeServer::BridgeServer(const app::MethodTable& table, std::string token, HttpLimits limits)
    : table_(table), token_(token.empty() ? NewToken() : std::move(token)),
      server_([this](const HttpRequest& r) { return Handle(r); }, [this](const HttpRequest& r) { return Gate(r); },
              limits) {}

// The mutex, condition variable and queues are declared after server_ and so are destroyed before
// it; the threads that use them must have ended by then.
BridgeServer::~BridgeServer() { Stop(); }

Status BridgeServer::Listen(int port) { return server_.Listen(port); }

void BridgeServer::Stop() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  // Event streams sit in cv_.wait_for on server threads. They must be told to stop first, since
  // server_.Stop() joins those threads.
  cv_.notify_all();
  server_.Stop();
}

std::string BridgeServer::PageURL() const { return fmt::format("http://127.0.0.1:{}/?token={}", port(), token_); }

bool BridgeServer::Authorized(const HttpRequest& req) const {
  if (SameSecret(req.Header("x-quillbay-token"), token_)) return true;
  // The query token counts for the event stream alone; other API paths need the header.
  if (req.path != "/api/events") return false;
  auto it = req.query.find("token");
  return it != req.query.end() && SameSecret(it->second, token_);
}

std::optional<HttpResponse> BridgeServer::Gate(const HttpRequest& req) const {
  if (HasPrefix(req.path, "/api/")) {
    if (!Authorized(req)) return Plain(403, "forbidden\n");
    return std::nullopt;
  }
  // Assets are read-only and never take a body.
  if (req.method != "GET" && req.method != "HEAD") return Plain(405, "method not allowed\n");
  // A missing length and "0" both mean that no body follows.
  if (!req.Header("content-length").empty() && req.Header("content-length") != "0")
    return Plain(400, "bad request\n");
  return std::nullopt;
}

HttpResponse BridgeServer::Handle(const HttpRequest& req) {
  bool api = HasPrefix(req.path, "/api/");
  if (api && !Authorized(req)) return Plain(403, "forbidden\n");
  if (req.path == "/api/call") {
    if (req.method != "POST") return Plain(405, "method not allowed\n");
    return HandleCall(req);
  }
  if (req.path == "/api/events") return HandleEvents();
  if (req.path == "/api/test/next-directory") {
    if (req.method != "POST") return Plain(405, "method not allowed\n");
    Json j = ParseRequestBody(req);
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string())
      return JsonResponse(400, Json{{"error", "body must be {\"path\": string}"}});
    std::lock_guard g(mu_);
    // ChooseDirectory hands these out in the order they arrived.
    next_dirs_.push_back(j["path"].get<std::string>());
    return JsonResponse(200, Json{{"result", nullptr}});
  }
  if (api) return Plain(404, "not found\n");
  if (req.method != "GET" && req.method != "HEAD") return Plain(405, "method not allowed\n");
  const Asset* a = FindAsset(req.path);
  if (!a) return Plain(404, "not found\n");
  HttpResponse r;
  r.headers = {{"Content-Type", std::string(a->mime)},
               {"Content-Security-Policy",
                "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
                "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  if (req.method == "GET") r.body = std::string(a->data);
  return r;
}

HttpResponse BridgeServer::HandleCall(const HttpRequest& req) {
  bool too_deep = false;
  Json j = ParseRequestJson(req.body, too_deep);
  if (too_deep) return JsonResponse(400, Json{{"error", kTooDeepError}});
  if (!j.is_object() || !j.contains("method") || !j["method"].is_string())
    return JsonResponse(400, Json{{"error", "body must be {\"method\": string, \"args\": array}"}});
  // Missing args are passed on as an empty array.
  Json args = j.contains("args") ? std::move(j["args"]) : Json::array();
  auto r = table_.CallReply(j["method"].get<std::string>(), std::move(args));
  // A failed method is still a completed HTTP exchange: status 200, with the failure in "error".
  if (!r) return JsonResponse(200, Json{{"error", r.error()}});
  // {"result": ...} written around the reply's text, which may be a whole
  // scan already encoded: it is neither parsed nor copied.
  HttpResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  out.body = std::move(*r).Wrap("{\"result\":", "}");
  return out;
}

HttpResponse BridgeServer::HandleEvents() {
  HttpResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
  uint64_t from;
  {
    std::lock_guard g(mu_);
    // Taken here rather than when the stream starts, so events emitted in between are still
    // delivered.
    from = next_seq_;  // a new subscriber sees what happens from now on
  }
  r.stream = [this, from](StreamWriter& w) mutable {
    if (!w.Write(": connected\n\n")) return;
    std::unique_lock g(mu_);
    while (!stopping_) {
      // Fifteen seconds without an event leave the batch empty and lead to a keep-alive comment; a
      // failed write is how the loop learns that the client has gone.
      cv_.wait_for(g, std::chrono::seconds(15), [&] { return stopping_ || from < next_seq_; });
      if (stopping_) return;
      std::vector<std::string> batch;
      if (from < first_seq_) from = first_seq_;  // a slow reader skips what was dropped
      // With first_seq_ 5, next_seq_ 8 and from 3, from is raised to 5 and the entries at indexes
      // 0, 1 and 2 are copied.
      for (; from < next_seq_; ++from) batch.push_back(events_[from - first_seq_]);
      // Written from the copy without the lock, so a slow client does not hold up Emit or the
      // other streams.
      g.unlock();
      bool ok = true;
      if (batch.empty()) ok = w.Write(": keep-alive\n\n");
      for (const auto& e : batch) ok = ok && w.Write(e);
      g.lock();
      if (!ok) return;
    }
  };
  return r;
}

void BridgeServer::Emit(std::string_view name, const std::optional<Json>& payload) {
  Json msg = Json::object();
  msg["name"] = std::string(name);
  if (payload) msg["payload"] = *payload;
  // The blank line ends one event of the stream.
  std::string line = "data: " + DumpJson(msg) + "\n\n";
  {
    std::lock_guard g(mu_);
    events_.push_back(std::move(line));
    ++next_seq_;
    // Keeps next_seq_ - first_seq_ equal to events_.size(), which the index arithmetic in
    // HandleEvents relies on. The 1025th event drops number 0 and makes first_seq_ 1.
    if (events_.size() > kMaxQueuedEvents) {
      events_.pop_front();
      ++first_seq_;
    }
  }
  cv_.notify_all();
}

void BridgeServer::Hide() { Logf("bridge: hide window"); }
void BridgeServer::Show() { Logf("bridge: show window"); }

Result<std::string> BridgeServer::ChooseDirectory(std::string_view) {
  std::lock_guard g(mu_);
  // With no answer queued, the result is an empty string and not an error.
  if (next_dirs_.empty()) return std::string();
  std::string d = std::move(next_dirs_.front());
  next_dirs_.pop_front();
  return d;
}

// A page in a test browser has no desktop to hand a link to.
void BridgeServer::OpenURL(const std::string&) {}

}  // namespace qb::web
