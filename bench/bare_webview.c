/* The baseline for the page benchmarks: a bare GTK 3 window with one
 * WebKitGTK view of the same default size as the app's, loading an empty page.
 * Prints "loaded <epoch ms>" when the load finishes; with --quit-after-load it
 * then exits, otherwise it stays open (for memory figures) until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean quit_after_load = FALSE;

static long long epoch_ms(void) { return g_get_real_time() / 1000; }

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %lld\n", epoch_ms());
  fflush(stdout);
  if (quit_after_load) gtk_main_quit();
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--quit-after-load") == 0) quit_after_load = TRUE;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><head><title>bare</title></head><body></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}
