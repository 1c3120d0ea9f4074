// The app:// URI scheme that serves the embedded front end to the web view,
// with the right Content-Type (on the response and in its HTTP headers, so
// fetch and ES modules see it) and a Content-Security-Policy that allows only
// the app's own origin and inline styles.
#pragma once

#include <webkit2/webkit2.h>

namespace qb::shell {

inline constexpr const char* kScheme = "app";
inline constexpr const char* kOrigin = "app://quillbay";
inline constexpr const char* kStartURL = "app://quillbay/index.html";

void RegisterAssetScheme(WebKitWebContext* context);

}  // namespace qb::shell
