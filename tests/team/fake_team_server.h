// A fake team server on 127.0.0.1 for the team tests: checks the bearer
// token, serves the signed-in user, a scripted change feed and file pulls,
// and records what was asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "support/http_server.h"

namespace qb::team::testing {

using qb::testing::HttpTestServer;
using qb::testing::TestRequest;
using qb::testing::TestResponse;

class FakeTeamServer {
 public:
  explicit FakeTeamServer(std::string token = "tok-123")
      : token_(std::move(token)), server_([this](const TestRequest& r) { return Handle(r); }) {}

  std::string url() const { return server_.url(); }
  HttpTestServer& http() { return server_; }

  void SetUser(Json user) {
    std::lock_guard<std::mutex> l(mu_);
    user_ = std::move(user);
  }
  // The feed served to every changes request.
  void SetChanges(Json changes) {
    std::lock_guard<std::mutex> l(mu_);
    changes_ = std::move(changes);
  }
  // A feed computed per request (n = 0 for the first changes request).
  void SetChangesFn(std::function<Json(int n)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    changes_fn_ = std::move(fn);
  }
  void SetFile(const std::string& path, const std::string& content, int64_t version = 1) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = {content, version};
  }
  void SetStatus(const std::string& path_prefix, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    statuses_[path_prefix] = {status, std::move(body)};
  }
  std::vector<std::string> Sinces() const {
    std::lock_guard<std::mutex> l(mu_);
    return sinces_;
  }
  std::vector<std::string> Pulls() const {
    std::lock_guard<std::mutex> l(mu_);
    return pulls_;
  }

  static Json Change(const std::string& path, int64_t version = 1, bool deleted = false) {
    return Json{{"path", path},       {"sha256", "abc"}, {"version", version}, {"tool", "claude-code"},
                {"category", "skill"}, {"name", "n"},     {"updated_at", "2025-01-01T00:00:00Z"},
                {"deleted", deleted}};
  }

 private:
  TestResponse Handle(const TestRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [prefix, st] : statuses_) {
      if (r.path.starts_with(prefix)) return TestResponse::Text(st.first, st.second);
    }
    if (r.Header("authorization") != "Bearer " + token_) return TestResponse::Text(401, "bad token");
    if (r.path == "/api/v1/auth/me") return TestResponse::Text(200, DumpJson(user_));
    if (r.path == "/api/v1/sync/changes") {
      std::string since = r.query.starts_with("since=") ? r.query.substr(6) : "";
      sinces_.push_back(since);
      int n = static_cast<int>(sinces_.size()) - 1;
      return TestResponse::Text(200, DumpJson(changes_fn_ ? changes_fn_(n) : changes_));
    }
    const std::string pull = "/api/v1/sync/pull/";
    if (r.path.starts_with(pull)) {
      std::string p = r.path.substr(pull.size());
      pulls_.push_back(p);
      auto it = files_.find(p);
      if (it == files_.end()) return TestResponse::Text(404, "no such file");
      Json f{{"path", p},         {"content", it->second.first}, {"sha256", "abc"}, {"version", it->second.second},
             {"tool", "claude-code"}, {"category", "skill"},    {"name", "n"}};
      return TestResponse::Text(200, DumpJson(f));
    }
    return TestResponse::Text(404, "not found");
  }

  std::string token_;
  mutable std::mutex mu_;
  Json user_ = Json{{"id", "u1"}, {"email", "ann@example.test"}, {"name", "Ann"}, {"role", "member"},
                    {"org_id", "org-1"}, {"auth_provider", nullptr}};
  Json changes_ = Json::array();
  std::function<Json(int)> changes_fn_;
  std::map<std::string, std::pair<std::string, int64_t>> files_;
  std::map<std::string, std::pair<int, std::string>> statuses_;
  std::vector<std::string> sinces_;
  std::vector<std::string> pulls_;
  HttpTestServer server_;  // last: stops before the members it reads
};

// Captures log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    {
      std::lock_guard<std::mutex> l(Mu());
      Lines().clear();
    }
    SetLogSink(&LogCapture::Sink);
  }
  ~LogCapture() { SetLogSink(nullptr); }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(Mu());
    return Lines();
  }
  static bool Has(const std::string& text) {
    for (const auto& line : Take()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(std::string_view line) {
    std::lock_guard<std::mutex> l(Mu());
    Lines().emplace_back(line);
  }
};

}  // namespace qb::team::testing
