// A small HTTP client: one request, one response, an overall time limit for
// the whole exchange (connect, headers and body, every hop). Redirects are
// followed one hop at a time, at most a few, and each hop's address must pass
// the same rule as the first one: by default the same scheme, host and port,
// or the caller's own check. Only the headers the caller gives are sent
// (besides Host and framing headers).
// `Client` is an interface so that callers can be handed a fake; `CurlClient`
// is the real one. A transport failure is an error text; a failure while the
// body was arriving is reported on the response, after its status.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qb::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Bounds the whole exchange; zero or negative means no limit.
  std::chrono::milliseconds timeout{30000};
  // A body larger than this fails with a body error; 0 means unbounded.
  size_t max_body_bytes = 0;
  int max_redirects = 5;
  // Decides whether a redirect may go to this absolute address; an error is
  // the reason it may not. Unset: only to the first address's scheme, host
  // and port.
  std::function<Status(std::string_view url)> redirect_check;
};

// "scheme://host:port" of an absolute http(s) address (port filled in from
// the scheme), lower case; empty when it cannot be parsed.
std::string OriginOf(std::string_view url);

struct Response {
  int status = 0;
  Headers headers;  // of the final response, names as received
  std::string body;
  // Set when the status and headers arrived but reading the body failed
  // (time limit, connection lost, size bound); `body` then holds what came.
  std::optional<std::string> body_error;

  // First header with that name, compared without letter case.
  std::optional<std::string> Header(std::string_view name) const;
};

class Client {
 public:
  virtual ~Client() = default;
  // Fails only when no response status arrived; the text reads like
  // `Get "http://h/p": Couldn't connect to server`.
  virtual Result<Response> Do(const Request& req) = 0;
};

// libcurl-backed client; stateless, safe to share between threads.
class CurlClient final : public Client {
 public:
  Result<Response> Do(const Request& req) override;

 private:
  // One hop; `location` gets the absolute redirect address, if any.
  static Result<Response> Once(const Request& req, std::string* location);
};

// The process-wide real client.
Client& DefaultClient();

}  // namespace qb::http
