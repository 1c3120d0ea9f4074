/*
 * Sends authenticated GET requests to the team server and turns the JSON replies into records.
 * Each public request goes through DoRequest, which maps transport, body and status failures to
 * error texts, then through Parse and a record reader built on ReadRecord. Errors from parsing or
 * reading a reply get a prefix naming the request, while those of DoRequest pass on as they are.
 */
#include "team/client.h"

#include "core/json.h"
#include "core/json_reader.h"

namespace qb::team {

namespace {

// A blank body is told apart from malformed JSON so that an empty reply gets its own error text.
// Syntax errors show up as a discarded value, which has to be tested before the document is used.
Result<Json> Parse(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return Fail("unexpected end of JSON input");
  Json doc = ParseJson(body);
  if (doc.is_discarded()) return Fail("invalid JSON");
  return doc;
}

// A record object of the server's reply: null reads as the zero record.
template <class T, class F>
Result<T> ReadRecord(const Json& j, F fill) {
  // A null reply yields the record with its default member values, for example version 0 and empty
  // strings. The reader collects errors while `fill` runs, so they are checked once at the end
  // instead of after each field.
  T rec;
  if (j.is_null()) return rec;
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object");
  JsonReader r(j);
  fill(r, rec);
  if (!r.error().empty()) return Fail(r.error());
  return rec;
}

Result<UserInfo> ReadUser(const Json& j) {
  return ReadRecord<UserInfo>(j, [](JsonReader& r, UserInfo& u) {
    r.Str("id", u.id);
    r.Str("email", u.email);
    r.OptStr("name", u.name);
    r.Str("role", u.role);
    r.Str("org_id", u.org_id);
    r.OptStr("auth_provider", u.provider);
  });
}

Result<ManifestEntry> ReadManifestEntry(const Json& j) {
  return ReadRecord<ManifestEntry>(j, [](JsonReader& r, ManifestEntry& e) {
    r.Str("path", e.path);
    r.Str("sha256", e.sha256);
    r.Int("version", e.version);
    r.Str("tool", e.tool);
    r.Str("category", e.category);
    r.Str("updated_at", e.updated_at);
  });
}

Result<ChangeEntry> ReadChangeEntry(const Json& j) {
  return ReadRecord<ChangeEntry>(j, [](JsonReader& r, ChangeEntry& e) {
    r.Str("path", e.path);
    r.Str("sha256", e.sha256);
    r.Int("version", e.version);
    r.Str("tool", e.tool);
    r.Str("category", e.category);
    r.Str("name", e.name);
    r.Str("updated_at", e.updated_at);
    r.Bool("deleted", e.deleted);
  });
}

Result<FileContent> ReadFileContent(const Json& j) {
  return ReadRecord<FileContent>(j, [](JsonReader& r, FileContent& f) {
    r.Str("path", f.path);
    r.Str("content", f.content);
    r.Str("sha256", f.sha256);
    r.Int("version", f.version);
    r.Str("tool", f.tool);
    r.Str("category", f.category);
    r.Str("name", f.name);
  });
}

// A JSON array of records; null reads as empty.
template <class T, class F>
Result<std::vector<T>> ReadList(std::string_view body, F read_one) {
  // One bad element fails the whole list, so a caller gets either all the records or an error, not
  // a shortened list.
  auto doc = Parse(body);
  if (!doc) return Fail(doc.error());
  std::vector<T> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into a list");
  for (const Json& e : *doc) {
    auto v = read_one(e);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

// Trailing slashes go because DoRequest appends paths that start with "/": a base ending in
// "host//" becomes "host", and the URL "host/api/v1/...". TeamSync also compares the trimmed form
// with the stored address.
Client::Client(std::string_view base_url, std::string token, http::Client& http, std::chrono::milliseconds limit)
    : base_url_(base_url), token_(std::move(token)), http_(http), limit_(limit) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Result<std::string> Client::DoRequest(const std::string& method, const std::string& path) const {
  http::Request req;
  req.method = method;
  req.url = base_url_ + path;
  req.headers = {{"Authorization", "Bearer " + token_}, {"Accept", "application/json"}};
  req.timeout = limit_;
  req.max_body_bytes = kMaxReplyBytes;
  auto resp = http_.Do(req);
  if (!resp) return Wrap("request failed", resp.error());
  // A body that could not be read in full is reported before the status is looked at, so a partial
  // reply is not taken for a success or quoted as an API error.
  if (resp->body_error) return Wrap("read response", *resp->body_error);
  if (resp->status == 401) return Fail("authentication failed: invalid or expired token");
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  // Whatever is neither 401 nor 200 to 299 ends here, a redirect status included; the server's
  // body becomes part of the error text.
  return Fail("API error (" + std::to_string(resp->status) + "): " + resp->body);
}

Result<UserInfo> Client::GetMe() const {
  auto body = DoRequest("GET", "/api/v1/auth/me");
  if (!body) return Fail(body.error());
  auto doc = Parse(*body);
  if (!doc) return Wrap("parse user info", doc.error());
  auto u = ReadUser(*doc);
  if (!u) return Wrap("parse user info", u.error());
  return u;
}

Result<std::vector<ManifestEntry>> Client::GetManifest() const {
  auto body = DoRequest("GET", "/api/v1/sync/manifest");
  if (!body) return Fail(body.error());
  auto list = ReadList<ManifestEntry>(*body, ReadManifestEntry);
  if (!list) return Wrap("parse manifest", list.error());
  return list;
}

Result<std::vector<ChangeEntry>> Client::GetChanges(const Time& since) const {
  auto body = DoRequest("GET", "/api/v1/sync/changes?since=" + FormatSeconds(since));
  if (!body) return Fail(body.error());
  auto list = ReadList<ChangeEntry>(*body, ReadChangeEntry);
  if (!list) return Wrap("parse changes", list.error());
  return list;
}

Result<FileContent> Client::PullFile(std::string_view path) const {
  // The route already ends in "/", so "/a/b.md" and "a/b.md" both request ".../pull/a/b.md"; an
  // empty path is left as it is.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto body = DoRequest("GET", "/api/v1/sync/pull/" + std::string(path));
  if (!body) return Fail(body.error());
  auto doc = Parse(*body);
  if (!doc) return Wrap("parse file content", doc.error());
  auto f = ReadFileContent(*doc);
  if (!f) return Wrap("parse file content", f.error());
  return f;
}

}  // namespace qb::team
