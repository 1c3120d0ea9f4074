// The app:// URI scheme that serves the embedded front end to the web view,
// with the right Content-Type (on the response and in its HTTP headers, so
// fetch and ES modules see it) and a Content-Security-Policy that allows only
// the app's own origin and inline styles.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

namespace qb::shell {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://quillbay";
inline constexpr const char* kStartURL = "app://quillbay/index.html";

// A resource the program answers itself, later, instead of the embedded
// file of that path: `provide` receives `answer`, to be called once on the
// main thread with the body (served as JavaScript).
using DeferredAsset = std::function<void(std::function<void(std::string body)> answer)>;

// `deferred`: by path ("/boot.js"). `before_page`, when given, runs on the
// main thread just before each answer to the page itself (kStartURL): what
// the web process is sent before it has the document reaches it first.
void RegisterAssetScheme(WebKitWebContext* context, std::map<std::string, DeferredAsset> deferred = {},
                         std::function<void()> before_page = {});

}  // namespace qb::shell
