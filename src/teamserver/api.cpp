/*
 * Turns HTTP requests into store calls and the results into JSON replies. Register wires the
 * routes: a handler first resolves the bearer token to a principal, scopes its store calls by that
 * principal's organisation, and returns as soon as a helper has written an error reply. The change
 * feed goes through Feed, which lets requests for the same organisation and start time share one
 * serialized body; its mutex guards only the map and is not held while the store is queried.
 */
#include "teamserver/api.h"

#include "core/json.h"
#include "core/log.h"
#include "teamserver/records.h"
#include "teamserver/rfc3339.h"

namespace qb::teamserver {

namespace {

constexpr size_t kFeedCacheEntries = 256;

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(DumpJson(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, std::string_view text) { Reply(res, status, ErrorJson(text)); }

int StatusOf(const StoreError& e) {
  switch (e.kind) {
    case StoreError::kInvalid: return 400;
    case StoreError::kNotFound: return 404;
    case StoreError::kConflict: return 409;
    case StoreError::kInternal: break;
  }
  return 500;
}

// The text of an internal error goes to the log alone and the client gets a fixed message. The
// other kinds send their text unchanged, so whatever the store puts there is seen by clients.
void ReplyStoreError(httplib::Response& res, const StoreError& e) {
  if (e.kind == StoreError::kInternal) {
    Logf("team-server: store error: {}", e.text);
    ReplyError(res, 500, "internal error");
    return;
  }
  ReplyError(res, StatusOf(e), e.text);
}

// A JSON object body, or a 400 reply.
std::optional<Json> ObjectBody(const httplib::Request& req, httplib::Response& res) {
  Json j = ParseJson(req.body);
  if (j.is_discarded() || !j.is_object()) {
    ReplyError(res, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// A string member: absent or null gives `def`; another type is an error.
bool StrField(const Json& j, const char* key, std::string& out, httplib::Response& res) {
  auto it = j.find(key);
  // `out` keeps what the caller put in it, which is how the users route gets its default role
  // "member".
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    ReplyError(res, 400, std::string("\"") + key + "\" must be a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

// No changes still gives a body, an empty JSON array, so a null pointer means failure and `error`
// then holds the store's text.
Api::Body Api::BuildFeed(const Principal& who, int64_t since, std::string& error) {
  auto changes = store_.Changes(who.user.org_id, since);
  if (!changes) {
    error = changes.error().text;
    return nullptr;
  }
  Json arr = Json::array();
  for (const auto& e : *changes) arr.push_back(ChangeJson(e));
  return std::make_shared<const std::string>(DumpJson(arr));
}

// Under the lock a request either finds a usable entry and becomes a waiter, or stores a future of
// its own promise and becomes the builder. Waiting and building both happen after the lock is
// released, so a slow query delays only the requests that need its result.
std::shared_ptr<const std::string> Api::Feed(const Principal& who, int64_t since, std::string& error) {
  if (!cache_feed_) return BuildFeed(who, since, error);
  // The separator keeps the two parts distinct: without it, organisation "a1" with 2 and "a" with
  // 12 would share the key "a12".
  std::string key = who.user.org_id + "|" + std::to_string(since);
  std::promise<Body> promise;
  std::shared_future<Body> pending;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    // An entry made at a higher change number serves as well, being at least as new as what this
    // request asks for. With 7 stored, requests at 5 or 7 wait on it, while one at 8 replaces it.
    if (it != cache_.end() && it->second.seq >= who.change_seq) {
      pending = it->second.body;
    } else {
      // The size is bounded by dropping everything at once. Waiters on a dropped entry hold their
      // own copy of the shared future and still get the body.
      if (cache_.size() >= kFeedCacheEntries) cache_.clear();
      cache_[key] = CachedFeed{who.change_seq, promise.get_future().share()};
    }
  }
  if (pending.valid()) {
    // Blocks until the builder calls set_value. The store's text stays with the builder, so a
    // waiter reports a general message when the body is null.
    Body body = pending.get();
    if (!body) error = "change feed unavailable";
    return body;
  }
  Body body = BuildFeed(who, since, error);
  // Needed after a failed build too: waiters are blocked on this promise, and the null body is
  // what tells them of the failure.
  promise.set_value(body);
  if (!body) {
    // A failed build is removed so that a later request queries the store again. Comparing the
    // number spares an entry that a request with a newer one has put under the same key meanwhile.
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.seq == who.change_seq) cache_.erase(it);
  }
  return body;
}

// The handlers hold copies of the `auth` and `admin` lambdas because they run long after this call
// has returned. They hold `this` as a bare pointer, so the Api must outlive the server's request
// handling.
void Api::Register(httplib::Server& svr) {
  // Resolves the bearer token; answers 401 itself when there is none.
  auto auth = [this](const httplib::Request& req, httplib::Response& res) -> std::optional<Principal> {
    const std::string& h = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The <= also refuses a header that consists of the prefix with no token behind it.
    if (h.size() <= kBearer.size() || h.compare(0, kBearer.size(), kBearer) != 0) {
      ReplyError(res, 401, "missing bearer token");
      return std::nullopt;
    }
    auto who = store_.Authenticate(h.substr(kBearer.size()));
    if (!who) {
      ReplyStoreError(res, who.error());
      return std::nullopt;
    }
    // The result has two levels: the outer one fails on a store error, handled above, and the
    // inner one is empty when the token matches nobody.
    if (!*who) {
      ReplyError(res, 401, "invalid or revoked token");
      return std::nullopt;
    }
    return **who;
  };
  auto admin = [auth](const httplib::Request& req, httplib::Response& res) -> std::optional<Principal> {
    // When `auth` refuses, its reply is already in `res`, so the empty value is passed on without
    // writing another.
    auto who = auth(req, res);
    if (who && who->user.role != "admin") {
      ReplyError(res, 403, "administrator role required");
      return std::nullopt;
    }
    return who;
  };

  svr.Get("/api/v1/auth/me", [auth](const httplib::Request& req, httplib::Response& res) {
    if (auto who = auth(req, res)) Reply(res, 200, UserJson(who->user));
  });

  svr.Get("/api/v1/sync/manifest", [this, auth](const httplib::Request& req, httplib::Response& res) {
    auto who = auth(req, res);
    if (!who) return;
    auto files = store_.Files(who->user.org_id, false);
    if (!files) return ReplyStoreError(res, files.error());
    Json arr = Json::array();
    for (const auto& e : *files) arr.push_back(ManifestJson(e));
    Reply(res, 200, arr);
  });

  svr.Get("/api/v1/sync/changes", [this, auth](const httplib::Request& req, httplib::Response& res) {
    auto who = auth(req, res);
    if (!who) return;
    if (!req.has_param("since")) return ReplyError(res, 400, "missing query parameter since (an RFC 3339 time)");
    std::string text = req.get_param_value("since");
    auto since = ParseRfc3339Micros(text);
    if (!since) return ReplyError(res, 400, "since is not an RFC 3339 time: " + text.substr(0, 64));
    std::string err;
    auto body = Feed(*who, *since, err);
    if (!body) return ReplyStoreError(res, StoreError{StoreError::kInternal, err});
    res.status = 200;
    // The lambda holds the shared pointer, so the body lives until the response is sent even if
    // the cache drops it, and one cached text serves many responses without being copied into
    // each.
    res.set_content_provider(body->size(), "application/json",
                             [body](size_t off, size_t len, httplib::DataSink& sink) {
                               return sink.write(body->data() + off, len);
                             });
  });

  // The group matches slashes too, so a nested path such as .claude/agents/x.md arrives whole in
  // matches[1].
  svr.Get(R"(/api/v1/sync/pull/(.+))", [this, auth](const httplib::Request& req, httplib::Response& res) {
    auto who = auth(req, res);
    if (!who) return;
    auto f = store_.Pull(who->user.org_id, req.matches[1]);
    if (!f) return ReplyStoreError(res, f.error());
    if (!*f) return ReplyError(res, 404, "file not found");
    Reply(res, 200, FileContentJson(**f));
  });

  svr.Get("/api/v1/admin/files", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto files = store_.Files(who->user.org_id, true);
    if (!files) return ReplyStoreError(res, files.error());
    Json arr = Json::array();
    for (const auto& e : *files) arr.push_back(ChangeJson(e));
    Reply(res, 200, arr);
  });

  svr.Post("/api/v1/admin/files", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto body = ObjectBody(req, res);
    if (!body) return;
    PublishInput in;
    if (!StrField(*body, "path", in.path, res) || !StrField(*body, "content", in.content, res) ||
        !StrField(*body, "tool", in.tool, res) || !StrField(*body, "category", in.category, res) ||
        !StrField(*body, "name", in.name, res))
      return;
    // StrField accepts a missing member, so presence is tested here; an empty string passes and
    // publishes an empty file.
    if (!body->contains("content")) return ReplyError(res, 400, "\"content\" is required");
    auto p = store_.Publish(who->user.org_id, in);
    if (!p) return ReplyStoreError(res, p.error());
    Json j = ChangeJson(p->entry);
    j["changed"] = p->changed;
    Reply(res, p->changed ? 201 : 200, j);
  });

  svr.Delete(R"(/api/v1/admin/files/(.+))", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto e = store_.Withdraw(who->user.org_id, req.matches[1]);
    if (!e) return ReplyStoreError(res, e.error());
    Reply(res, 200, ChangeJson(*e));
  });

  svr.Post("/api/v1/admin/users", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto body = ObjectBody(req, res);
    if (!body) return;
    std::string email, name, role = "member", provider;
    if (!StrField(*body, "email", email, res) || !StrField(*body, "name", name, res) ||
        !StrField(*body, "role", role, res) || !StrField(*body, "auth_provider", provider, res))
      return;
    auto u = store_.AddUser(who->user.org_id, email, name.empty() ? std::nullopt : std::optional(name), role,
                            provider.empty() ? std::nullopt : std::optional(provider));
    if (!u) return ReplyStoreError(res, u.error());
    Reply(res, 201, UserJson(*u));
  });

  svr.Post("/api/v1/admin/tokens", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto body = ObjectBody(req, res);
    if (!body) return;
    std::string email;
    if (!StrField(*body, "email", email, res)) return;
    // CreateToken takes only a user id. Looking the address up inside the caller's organisation is
    // what confines an administrator to issuing tokens for its own users.
    auto u = store_.FindUser(who->user.org_id, email);
    if (!u) return ReplyStoreError(res, u.error());
    auto t = store_.CreateToken(u->id);
    if (!t) return ReplyStoreError(res, t.error());
    Json j = Json::object();
    j["id"] = t->id;
    j["token"] = t->token;
    j["user_id"] = u->id;
    Reply(res, 201, j);
  });

  svr.Delete(R"(/api/v1/admin/tokens/([^/]+))", [this, admin](const httplib::Request& req, httplib::Response& res) {
    auto who = admin(req, res);
    if (!who) return;
    auto r = store_.RevokeToken(who->user.org_id, req.matches[1]);
    if (!r) return ReplyStoreError(res, r.error());
    Json j = Json::object();
    j["revoked"] = std::string(req.matches[1]);
    Reply(res, 200, j);
  });
}

}  // namespace qb::teamserver
