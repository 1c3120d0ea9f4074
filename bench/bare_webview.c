/* The anchor of the window benchmark: a bare GTK 3 window with a WebKitGTK
 * web view, set up as the Quill Bay window sets up its own (same size, same
 * rendering settings), that loads an empty page. When the page has finished
 * loading and a frame has been painted it prints "bench: first-paint-at-ms T"
 * (T: wall-clock epoch milliseconds) to standard error, then "bench: done"
 * after QB_BARE_HOLD_MS more milliseconds (default 2000) and exits, so that
 * memory can be measured while it waits.
 * Built by scripts/bench-compare.sh; not part of the product. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

/* Wall-clock epoch milliseconds: the driver took the same clock just
 * before starting this program. */
static double EpochMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static gboolean Quit(gpointer data) {
  (void)data;
  fprintf(stderr, "bench: done\n");
  fflush(stderr);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void OnPainted(GObject* view, GAsyncResult* res, gpointer data) {
  (void)data;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, NULL);
  if (v) g_object_unref(v);
  fprintf(stderr, "bench: first-paint-at-ms %.1f\n", EpochMs());
  fflush(stderr);
  const char* hold = getenv("QB_BARE_HOLD_MS");
  g_timeout_add(hold ? (guint)atoi(hold) : 2000, Quit, NULL);
}

static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)data;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  /* Resolves once the page has painted a frame after the load. */
  static const char kAfterPaint[] =
      "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0))); return 1;";
  webkit_web_view_call_async_javascript_function(view, kAfterPaint, -1, NULL, NULL, NULL, NULL, OnPainted, NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show_all(win);
  webkit_web_view_load_html(view, "<!doctype html><html><head><title>Bare</title></head><body></body></html>", "about:blank");
  gtk_main();
  return 0;
}
