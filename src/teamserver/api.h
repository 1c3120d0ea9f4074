// The HTTP routes: the four read-only requests of a member's client and the
// admin API under /api/v1/admin/. Every route needs a valid bearer token;
// admin routes need the role "admin"; nobody sees another organisation.
#pragma once

#include <httplib.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "teamserver/store.h"

namespace qb::teamserver {

class Api {
 public:
  explicit Api(Store& store, bool cache_feed = true) : store_(store), cache_feed_(cache_feed) {}
  void Register(httplib::Server& server);

 private:
  // The reply of the change feed, kept per organisation and `since` while
  // the organisation's change number stays the same. Requests that arrive
  // while it is being built wait for that one build instead of each
  // querying the whole feed again.
  using Body = std::shared_ptr<const std::string>;
  struct CachedFeed {
    int64_t seq;
    std::shared_future<Body> body;
  };
  Body BuildFeed(const Principal& who, int64_t since, std::string& error);
  std::shared_ptr<const std::string> Feed(const Principal& who, int64_t since, std::string& error);

  Store& store_;
  bool cache_feed_;
  std::mutex cache_mu_;
  std::unordered_map<std::string, CachedFeed> cache_;
};

}  // namespace qb::teamserver
