/*
 * Answers web view requests for the app's own scheme. OnRequest checks the origin, then looks the
 * path up among the deferred providers and after that among the embedded assets, so a provider
 * wins over an embedded file of the same path. Successful answers go out through Respond and
 * refusals through Fail.
 */
#include "shell/asset_scheme.h"

#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "core/embedded_assets.h"

namespace qb::shell {

namespace {

constexpr const char* kCsp =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'";

// Ends the request as a failed load: the code travels inside a GError, not as an HTTP status.
void Fail(WebKitURISchemeRequest* request, int code, const char* message) {
  GError* err = g_error_new_literal(g_quark_from_static_string("quillbay-assets"), code, message);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Serves `size` bytes at `data`; `free_data` releases them when WebKit is
// done (nullptr: they live as long as the process).
void Respond(WebKitURISchemeRequest* request, const void* data, size_t size, GDestroyNotify free_data,
             const std::string& mime) {
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), free_data);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  soup_message_headers_append(h, "Content-Security-Policy", kCsp);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // Drops only the references made here; WebKit holds its own while it sends the body.
  g_object_unref(resp);
  g_object_unref(stream);
}

// Passed to WebKit as the callback's user data, so it must live on the heap as long as the scheme
// is registered.
struct Handlers {
  std::map<std::string, DeferredAsset> deferred;
  std::function<void()> before_page;
};

void OnRequest(WebKitURISchemeRequest* request, gpointer user_data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string expected_prefix = std::string(kOrigin) + "/";
  if (!uri || std::string(uri).rfind(expected_prefix, 0) != 0) {
    Fail(request, 403, "unknown host");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  const auto& handlers = *static_cast<const Handlers*>(user_data);
  const auto& deferred = handlers.deferred;
  if (auto d = deferred.find(path); d != deferred.end()) {
    // The answer may come after this function has returned, so the request is kept alive until
    // then. The callback gives the reference back, which is why it must not be called twice.
    g_object_ref(request);
    d->second([request](std::string body) {
      // The string dies with the callback while WebKit may still be reading the stream, so the
      // stream gets a copy that g_free releases.
      void* copy = g_memdup2(body.data(), body.size());
      Respond(request, copy, body.size(), g_free, "text/javascript");
      g_object_unref(request);
    });
    return;
  }
  const Asset* a = FindAsset(path);
  if (!a) {
    Fail(request, 404, "not found");
    return;
  }
  // Compares the whole URI, so the same page requested with a query string does not run the
  // callback.
  if (handlers.before_page && std::string_view(uri) == kStartURL) handlers.before_page();
  // The data lives in the executable for the whole process: no copy needed.
  Respond(request, a->data.data(), a->data.size(), nullptr, std::string(a->mime));
}

}  // namespace

void RegisterAssetScheme(WebKitWebContext* context, std::map<std::string, DeferredAsset> deferred,
                         std::function<void()> before_page) {
  // WebKit calls the last argument to delete the handlers once it no longer needs them.
  webkit_web_context_register_uri_scheme(context, kScheme, OnRequest,
                                         new Handlers{std::move(deferred), std::move(before_page)},
                                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
}

}  // namespace qb::shell
