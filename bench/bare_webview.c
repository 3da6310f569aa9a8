/* A bare WebKitGTK window that loads one address: the baseline of bench/startup.
 * Usage: bare_webview URL
 * Marks its start-up timeline as tsy-desktop does (see src/platform/startup_timeline.h):
 * main, gtk-init, window-created and backend-page-committed, its one page being the one
 * tsy-desktop's backend serves. */
#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* Shared by main and the signal callbacks; -1 means no recording, which turns mark into a no-op
   while the window behaves as usual. */
static int timeline = -1;

/* Each mark goes out as one write on an O_APPEND descriptor, so it lands after whatever other
   processes have already added to the same file. */
static void mark(const char* point) {
  if (timeline < 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[128];
  /* Widening the seconds first keeps the product in 64 bits: 12 s and 345 ns print as 12000000345. */
  int length = snprintf(line, sizeof line, "%s %lld\n", point, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  /* One failed write ends recording for the rest of the run. */
  if (write(timeline, line, (size_t)length) < 0) timeline = -1;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view, (void)data;
  if (event == WEBKIT_LOAD_STARTED) mark("backend-page-started");
  if (event == WEBKIT_LOAD_COMMITTED) mark("backend-page-committed");
}

static void on_web_process(WebKitWebContext* context, gpointer data) {
  (void)context, (void)data;
  mark("web-process-launch");
}

int main(int argc, char** argv) {
  const char* path = getenv("TSY_STARTUP_TIMELINE");
  if (path && *path) timeline = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  /* Comes before the argument check, so even a wrong call leaves this mark. */
  mark("main");
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  mark("gtk-init");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tessaly");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  /* Connected before the view exists, so that the first web process launch is not missed. */
  if (timeline >= 0) g_signal_connect(webkit_web_context_get_default(), "initialize-web-extensions", G_CALLBACK(on_web_process), NULL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  /* Only starts the load; its progress reaches on_load_changed once gtk_main runs. */
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  mark("window-created");
  gtk_main();
  return 0;
}
