// A small window that offers the files named on its command line as a
// text/uri-list drag, so tests can make a real drop with xdotool.
// Usage: drag_source X Y FILE... (the window's position on the screen)
#include <gtk/gtk.h>
#include <stdlib.h>

static char** files;

static void on_drag_data_get(GtkWidget* w, GdkDragContext* ctx, GtkSelectionData* data, guint info, guint time,
                             gpointer user) {
  (void)w; (void)ctx; (void)info; (void)time; (void)user;
  int n = 0;
  while (files[n]) n++;
  gchar** uris = g_new0(gchar*, n + 1);
  for (int i = 0; i < n; i++) uris[i] = g_filename_to_uri(files[i], NULL, NULL);
  gtk_selection_data_set_uris(data, uris);
  g_strfreev(uris);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  files = argv + 3;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 120, 120);
  gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  static GtkTargetEntry targets[] = {{(gchar*)"text/uri-list", 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
