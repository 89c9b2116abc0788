/* The floor Orvia is measured against: one GTK window holding one WebKit
 * view of a URL, nothing else.
 *
 *   bare-webkit [--accel=default|never|always]
 * [--cache=web-browser|document-viewer|document-browser]
 *               [--sandbox] [--popups] [--recover] URL
 *
 * --accel sets the view's hardware-acceleration policy (default: leave
 * WebKit's own choice, so its environment switches decide); --cache sets the
 * context's cache model (default: WebKit's). --sandbox confines the web
 * processes in WebKit's bubblewrap sandbox, as Orvia always does: with it
 * and --accel=never this is the floor Orvia itself can reach, without them
 * the difference is the sandbox's own cost. For bench/soak's load, --popups
 * gives window.open a plain window with a related view (closed again by
 * window.close), and --recover loads the page again when its web process
 * dies. Closing the window ends it. With ORVIA_TRACE_STARTUP set it prints
 * the same start-up milestones as Orvia (see src/shell/startup_trace.hpp). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static void trace_startup(const char* what) {
  static int on = -1;
  if (on < 0) on = getenv("ORVIA_TRACE_STARTUP") != NULL;
  if (!on) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(stderr, "orvia-trace %.3f %d %s\n", (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6,
          (int)getpid(), what);
}

static int parse_accel(const char* value, WebKitHardwareAccelerationPolicy* out) {
  if (strcmp(value, "never") == 0) {
    *out = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  } else if (strcmp(value, "always") == 0) {
    *out = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  } else {
    return strcmp(value, "default") == 0 ? 0 : -1;
  }
  return 1;
}

static int parse_cache(const char* value, WebKitCacheModel* out) {
  if (strcmp(value, "web-browser") == 0) {
    *out = WEBKIT_CACHE_MODEL_WEB_BROWSER;
  } else if (strcmp(value, "document-viewer") == 0) {
    *out = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
  } else if (strcmp(value, "document-browser") == 0) {
    *out = WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
  } else {
    return strcmp(value, "default") == 0 ? 0 : -1;
  }
  return 1;
}

static void close_popup(WebKitWebView* view, gpointer data) {
  (void)data;
  gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static void show_popup(WebKitWebView* view, gpointer data) {
  (void)data;
  gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static GtkWidget* open_popup(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  (void)action;
  (void)data;
  GtkWidget* popup = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 320);
  gtk_container_add(GTK_CONTAINER(window), popup);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(show_popup), NULL);
  g_signal_connect(popup, "close", G_CALLBACK(close_popup), NULL);
  return popup;
}

static void load_again(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                       gpointer url) {
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_load_uri(view, url);
}

int main(int argc, char** argv) {
  trace_startup("main");
  const char* url = NULL;
  int set_accel = 0, set_cache = 0, sandbox = 0, popups = 0, recover = 0;
  WebKitHardwareAccelerationPolicy accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  WebKitCacheModel cache = WEBKIT_CACHE_MODEL_WEB_BROWSER;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--accel=", 8) == 0) {
      set_accel = parse_accel(argv[i] + 8, &accel);
    } else if (strncmp(argv[i], "--cache=", 8) == 0) {
      set_cache = parse_cache(argv[i] + 8, &cache);
    } else if (strcmp(argv[i], "--sandbox") == 0) {
      sandbox = 1;
    } else if (strcmp(argv[i], "--popups") == 0) {
      popups = 1;
    } else if (strcmp(argv[i], "--recover") == 0) {
      recover = 1;
    } else {
      url = argv[i];
    }
  }
  if (url == NULL || set_accel < 0 || set_cache < 0) {
    fprintf(stderr,
            "usage: %s [--accel=default|never|always] "
            "[--cache=default|web-browser|document-viewer|document-browser] [--sandbox] [--popups] "
            "[--recover] "
            "URL\n",
            argv[0]);
    return 2;
  }

  gtk_init(&argc, &argv);
  trace_startup("gtk initialized");
  if (set_cache) webkit_web_context_set_cache_model(webkit_web_context_get_default(), cache);
  // Before any view exists: the first web process is already confined.
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_title(GTK_WINDOW(window), "bare-webkit");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  trace_startup("web view made");
  if (set_accel) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), accel);
  }
  if (popups) {
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
    g_signal_connect(view, "create", G_CALLBACK(open_popup), NULL);
  }
  if (recover)
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(load_again), (gpointer)url);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  trace_startup("page load started");
  gtk_widget_show_all(window);
  trace_startup("window shown");
  gtk_main();
  return 0;
}
