// The desktop's notification server, for the tests: owns
// org.freedesktop.Notifications on the session bus it is given
// (DBUS_SESSION_BUS_ADDRESS), answers as a server does, and prints each
// notice it is asked to show as one line, "app<TAB>title<TAB>body", once it
// owns the name "ready".
#include <gio/gio.h>
#include <stdio.h>

// Answers desktop notification calls from a GLib main loop and reports them on stdout for a test
// to read. main registers the object described by this XML, then asks for the bus name, and the
// loop delivers each call to on_call. GDBus checks calls against the XML first, so the handler can
// unpack arguments by position without testing their types. Losing the name ends the loop and the
// program.
static const char* kInterface =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

static guint shown;

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  (void)bus; (void)sender; (void)path; (void)interface; (void)data;
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "test-notices", "movelta", "1", "1.2"));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The "^as" format below reads this array up to its NULL, so the terminator must stay.
    const gchar* caps[] = {"body", NULL};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "Notify") == 0) {
    const gchar *app, *icon, *title, *body;
    // "&s" borrows the string from params instead of copying it, so nothing here is freed and the
    // pointers must not be kept after the call.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &title);
    g_variant_get_child(params, 4, "&s", &body);
    printf("%s\t%s\t%s\n", app, title, body);
    // Stdout to a pipe is buffered in blocks, so without the flush the line could sit unseen. It
    // goes out before the reply, so a caller that has its answer can count on the line being
    // written.
    fflush(stdout);
    // Counts up before use, so the first notice gets id 1.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++shown));
  } else {
    // CloseNotification declares no output, and NULL sends an empty reply, so the caller does not
    // wait for a timeout.
    g_dbus_method_invocation_return_value(call, NULL);
  }
}

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus; (void)name; (void)data;
  printf("ready\n");
  fflush(stdout);
}

// Also runs when the name cannot be had at the start, in which case "ready" was not printed.
static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus; (void)name;
  g_main_loop_quit((GMainLoop*)data);
}

int main(void) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  if (!bus) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, NULL);
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  // Registered before the name is requested, so a client that sees the name owned finds the object
  // already there.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost,
                               loop, NULL);
  g_main_loop_run(loop);
  return 0;
}
