/*
 * Sends HTTP requests through libcurl, following redirects itself. Do runs the loop: it calls Once
 * for a single exchange, checks the target, adjusts a copy of the request and goes again until a
 * final answer, a refusal or the redirect limit. Once sets up a fresh curl handle per exchange,
 * and the OnHeader and OnBody callbacks collect the answer in an Exchange on its stack. No handle
 * is shared between calls, so connections are not reused.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/hex.h"
#include "core/paths.h"

namespace qb::http {

namespace {

// call_once because curl's global setup must run once, before the first handle, even when several
// threads start requests together.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as transport errors name the operation.
std::string OpName(std::string_view method) {
  std::string s(method.empty() ? "GET" : method);
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(s[i]))
                                    : std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (Lower(k) == Lower(name)) return true;
  }
  return false;
}

// State of one transfer, filled by the callbacks and read by Once after curl returns. A max_body
// of 0 means no limit.
struct Exchange {
  Response resp;
  size_t max_body = 0;
  bool too_large = false;
  bool headers_done = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->headers_done = true;
  // Checked before appending, so the body never exceeds the limit: with a limit of 100 and 90
  // bytes held, a chunk of 11 aborts.
  if (ex->max_body > 0 && ex->resp.body.size() + len > ex->max_body) {
    ex->too_large = true;
    return 0;  // aborts the transfer
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (HasPrefix(line, "HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start afresh.
    ex->resp.headers.clear();
    ex->headers_done = false;
    return len;
  }
  std::string_view t = TrimSpace(line);
  // The blank line closes the header block; from here on a failed transfer still has a usable
  // status and headers.
  if (t.empty()) {
    ex->headers_done = true;
    return len;
  }
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(TrimSpace(t.substr(0, colon))),
                                  std::string(TrimSpace(t.substr(colon + 1))));
  }
  return len;
}

// Percent-encodes the bytes that may not appear in a URL as sent (spaces,
// controls, non-ASCII and a few delimiters), leaving everything else as given.
std::string EscapeUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // "%" is not in the list, so existing escapes survive: "a b%20c" becomes "a%20b%20c".
    bool bad = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
               c == '`' || c == '{' || c == '|' || c == '}';
    if (bad) {
      out += '%';
      AppendHex(out, c, /*upper=*/true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string OriginOf(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  std::string s(url);
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Lower(std::string(scheme) + "://" + host + ":" + port);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `req` stays as the caller gave it, for limits and messages, while `hop` changes from one
// redirect to the next.
Result<Response> CurlClient::Do(const Request& req) {
  GlobalInit();
  std::string op = OpName(req.method);
  auto fail = [&](std::string_view why) {
    return Fail(op + " \"" + req.url + "\": " + std::string(why));
  };
  const auto start = std::chrono::steady_clock::now();
  const std::string origin = OriginOf(EscapeUrl(req.url));
  Request hop = req;
  for (int hops = 0;; ++hops) {
    if (req.timeout.count() > 0) {
      auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // The timeout covers the whole chain: of 5000 ms with 3200 used, the next hop gets 1800. The
      // floor of 1 ms matters because Once takes 0 as no timeout.
      hop.timeout = std::max(req.timeout - used, std::chrono::milliseconds(1));
    }
    std::string location;
    auto resp = Once(hop, &location);
    if (!resp) return fail(resp.error());
    const int st = resp->status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // With max_redirects at 0 the redirect response itself goes back to the caller.
    if (!redirect || location.empty() || req.max_redirects <= 0) return resp;
    // With a limit of 3, hops 0 to 2 are followed and a fourth redirect fails.
    if (hops >= req.max_redirects) return fail("stopped after " + std::to_string(req.max_redirects) + " redirects");
    // A caller's check replaces the same-origin rule. Without one, the target must match the first
    // address, and an address whose origin cannot be told allows no redirect.
    if (req.redirect_check) {
      if (auto ok = req.redirect_check(location); !ok)
        return fail("redirect to \"" + location + "\" refused: " + ok.error());
    } else if (OriginOf(location) != origin || origin.empty()) {
      return fail("redirect to \"" + location + "\" refused: not on the host of the first address");
    }
    // Credentials never travel to another origin, whatever the check allowed.
    if (OriginOf(location) != OriginOf(EscapeUrl(hop.url))) {
      // The headers leave `hop` for good, so a later redirect back to the first origin does not
      // get them again.
      std::erase_if(hop.headers, [](const auto& h) {
        std::string k = Lower(h.first);
        return k == "authorization" || k == "cookie" || k == "proxy-authorization";
      });
    }
    // 303 turns the request into a GET without a body, as do 301 and 302 after a POST; HEAD stays
    // HEAD. 307 and 308 repeat method and body.
    if (st == 303 || ((st == 301 || st == 302) && hop.method == "POST")) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    hop.url = location;
  }
}

// Does one exchange and sets `location` to the redirect target, if there is one.
Result<Response> CurlClient::Once(const Request& req, std::string* location) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail("cannot create HTTP handle");
  CURL* c = curl.get();

  Exchange ex;
  ex.max_body = req.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Only the caller's headers: drop curl's own defaults.
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) {
    curl_slist* n = curl_slist_append(raw, line.c_str());
    // A failed append returns null and leaves the old list intact, so `raw` must keep pointing at
    // it.
    if (n) raw = n;
  };
  for (const auto& [k, v] : req.headers) {
    // A header line cannot carry a line break; refuse rather than inject.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      curl_slist_free_all(raw);
      return Fail("invalid header " + k);
    }
    // In curl's syntax "Name;" sends a header with an empty value, while "Name:" removes it, as
    // the three lines below do.
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!HasHeader(req.headers, "Accept")) add("Accept:");
  if (!HasHeader(req.headers, "Expect")) add("Expect:");
  if (!req.body.empty() && !HasHeader(req.headers, "Content-Type")) add("Content-Type:");
  // Takes ownership of the list, which curl only points to; it must live until the transfer ends.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  std::string url = EscapeUrl(req.url);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are taken one hop at a time by Do, each checked first.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);

  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the method word; the body options below make curl send a body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD" && !req.method.empty())) {
    // The explicit size lets a body contain NUL bytes, and an empty POST still goes out with
    // length 0. curl does not copy the data, so `req` must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  char* redirect = nullptr;
  // curl gives the target as an absolute address even when the server sent a relative one. The
  // text belongs to the handle, so it is copied.
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) *location = redirect;

  if (rc == CURLE_OK) return std::move(ex.resp);

  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Replaces curl's general write error, which the 0 returned by OnBody causes.
  if (ex.too_large) {
    why = "response body larger than " + std::to_string(req.max_body_bytes) + " bytes";
  }
  // A failure after complete headers still returns a response, with the reason in body_error.
  // Callers must look there before using the body, since it may be cut short.
  if (status > 0 && ex.headers_done) {
    ex.resp.body_error = std::move(why);
    return std::move(ex.resp);
  }
  return Fail(why);
}

Client& DefaultClient() {
  static CurlClient client;
  return client;
}

}  // namespace qb::http
