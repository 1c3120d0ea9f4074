// The built front end, compiled into the executable. Paths start with "/"
// ("/index.html", "/assets/index-abc.js"); `mime` is the Content-Type to send.
#pragma once

#include <span>
#include <string_view>

namespace qb {

struct Asset {
  std::string_view path;
  std::string_view data;
  std::string_view mime;
};

// All embedded files, sorted by path. Empty when built without the front end.
std::span<const Asset> EmbeddedAssets();

// The asset at `path` ("/" means "/index.html"), or nullptr.
inline const Asset* FindAsset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : EmbeddedAssets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace qb
