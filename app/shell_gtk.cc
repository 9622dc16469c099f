// The shell on GTK 3 + WebKitGTK 4.1.
//
// The page is served from the custom scheme movelta://localhost/. Commands
// are POSTs to movelta://localhost/ipc/<name> with the JSON arguments as the
// body; the reply is 200 with JSON or raw bytes, or 500 with the error text.
// Events and drag-and-drop reach the page as calls of window.__movelta_event
// and window.__movelta_drag.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/origin.h"
#include "app/shell.h"

namespace movelta {

namespace {

// The bare scheme name for registration with WebKit; it has to agree with the start of kStartUrl
// and of kAppOrigin.
constexpr const char* kScheme = "movelta";
// Has to begin with kAppOrigin: this becomes the view's address, and command_allowed refuses
// commands from a view that shows anything else.
constexpr const char* kStartUrl = "movelta://localhost/index.html";
constexpr std::string_view kIpcPrefix = "/ipc/";

// Runs fn on the main thread, after everything queued before it.
void on_main_thread(std::function<void()> fn) {
  // Boxed on the heap because GLib passes a single raw pointer. The source runs once and its
  // destroy notify then frees the box. Sources of equal priority run in the order they were added,
  // which is what keeps the events of emit in order.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void finish_request(WebKitURISchemeRequest* request, guint status, const char* reason,
                    const std::string& content_type, std::string body) {
  // Moved to the heap so that GBytes can use the string's buffer without copying it. The free
  // function deletes the string when the last reference to the bytes goes, which can be after this
  // function has returned.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Setting the header map replaces it whole, so the content type goes in too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only this function's own references; the response keeps the stream, and the stream keeps
  // the bytes, for as long as WebKit reads them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Main thread only, as it calls WebKit. The body is copied because the reply is merely borrowed;
// finish_request then owns the copy. The caller's reference to the request is left alone.
void finish_with_reply(WebKitURISchemeRequest* request, const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::Json:
      finish_request(request, 200, "OK", "application/json", reply.body);
      break;
    case CommandReply::Kind::Bytes:
      finish_request(request, 200, "OK", "application/octet-stream", reply.body);
      break;
    case CommandReply::Kind::Error:
      finish_request(request, 500, "Command Failed", "text/plain; charset=utf-8", reply.body);
      break;
  }
}

// Reads blocks of up to 16 KiB and blocks the caller until the stream ends. A read error (-1)
// stops the loop just as the end (0) does, so whatever came before it is returned. A request
// without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return body;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  g_object_unref(in);
  return body;
}

// GTK's glob patterns are case-sensitive: "mp4" → "*.[mM][pP]4".
std::string any_case_pattern(const std::string& ext) {
  // The extension comes without its dot, which is added here. Only ASCII letters get a bracket
  // pair; digits and the bytes of UTF-8 characters are copied unchanged.
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

class GtkShell final : public Shell {
 public:
  bool init(std::string& error) override {
    // The desktop finds the program's entry and icon by this name: the
    // window's class on X11, its application id on Wayland.
    g_set_prgname(kApplicationId);
    gdk_set_program_class(kApplicationId);
    // gtk_init_check reports a missing display as FALSE, where gtk_init would end the process, so
    // the caller can be given a reason.
    if (!gtk_init_check(nullptr, nullptr)) {
      error = "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not usable)";
      return false;
    }
    return true;
  }

  // With a session bus, true means only that the request was sent: the call is asynchronous and
  // on_file_manager_reply deals with its failure. Without a bus the folder is launched directly
  // and the result is known at once.
  bool show_in_folder(const std::string& path, std::string& error) override {
    GFile* file = g_file_new_for_path(path.c_str());
    const bool folder = g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) == G_FILE_TYPE_DIRECTORY;
    GFile* parent = folder ? nullptr : g_file_get_parent(file);
    char* uri = g_file_get_uri(file);
    // What opens when no file manager takes the request: the folder itself.
    char* folder_uri = parent ? g_file_get_uri(parent) : nullptr;
    const std::string fallback = folder_uri ? folder_uri : uri;
    g_free(folder_uri);
    bool done = false;
    if (GDBusConnection* bus = session_bus()) {
      // The desktop's file manager opens the folder with the file selected.
      const char* uris[] = {uri, nullptr};
      // g_variant_new copies the URI list, so uri can be freed while the call is still under way.
      // The fallback travels as a heap copy that on_file_manager_reply deletes. The call gives up
      // after 5000 ms.
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", folder ? "ShowFolders" : "ShowItems",
                             g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                             &GtkShell::on_file_manager_reply, new std::string(fallback));
      g_object_unref(bus);
      done = true;
    } else {
      done = open_folder(fallback, error);
    }
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return done;
  }

  bool open_in_browser(const std::string& url, std::string& error) override {
    GError* failure = nullptr;
    if (gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &failure)) return true;
    error = "no browser could open " + url + ": " + (failure ? failure->message : "unknown error");
    g_clear_error(&failure);
    return false;
  }

  // Through libnotify, which talks to the desktop's notification server on
  // the session bus. Without a bus nothing is tried: asking for one could
  // start a bus of its own.
  void notify(const DesktopNotice& notice) override {
    GDBusConnection* bus = session_bus();
    if (!bus) return;
    g_object_unref(bus);
    if (!notify_is_initted() && !notify_init("Movelta")) return;
    NotifyNotification* shown = notify_notification_new(notice.title.c_str(), notice.body.c_str(), kApplicationId);
    // The desktop names the notice by the app's entry, and a click on it brings the window up.
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(kApplicationId));
    GError* failure = nullptr;
    if (!notify_notification_show(shown, &failure)) g_clear_error(&failure);  // no server: nothing to say
    g_object_unref(shown);
  }

  // Returns while the dialog is still open; on_save_response passes the answer to done. The dialog
  // is a child of window_, which run creates.
  void ask_save_path(const SaveDialog& spec, SaveDialogDone done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(spec.title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Export", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!spec.folder.empty()) gtk_file_chooser_set_current_folder(chooser, spec.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, spec.suggested_name.c_str());
    // Keeps the filters in the order of spec.filters, because GTK reports the selected one as a
    // pointer while the answer has to be an index. The chooser owns the filters; the vector only
    // borrows them.
    auto* filters = new std::vector<GtkFileFilter*>();
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // The dot is cut off because any_case_pattern adds its own: ".fbx" becomes "fbx", then
      // "*.[fF][bB][xX]".
      gtk_file_filter_add_pattern(filter, any_case_pattern(f.extension.substr(1)).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
      filters->push_back(filter);
    }
    if (spec.chosen < filters->size()) gtk_file_chooser_set_filter(chooser, (*filters)[spec.chosen]);
    // Attached without a destroy notify: on_save_response takes the object back and frees it
    // together with the vector.
    g_object_set_data(G_OBJECT(dialog), "movelta-save", new PendingSave{std::move(done), filters, spec.chosen});
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkShell::on_save_response), nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // What a save dialog carries until the user answers it.
  struct PendingSave {
    SaveDialogDone done;
    std::vector<GtkFileFilter*>* filters;
    // The index reported when the filter GTK returns is not in the list.
    size_t chosen;
  };

  static void on_save_response(GtkNativeDialog* d, gint response, gpointer) {
    std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(g_object_get_data(G_OBJECT(d), "movelta-save")));
    std::unique_ptr<std::vector<GtkFileFilter*>> filters(pending->filters);
    std::optional<SaveChoice> choice;
    // Stays null on cancel, or when the chosen place has no local file name; done then receives
    // nothing.
    char* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)) : nullptr;
    if (file) {
      choice = SaveChoice{file, pending->chosen};
      g_free(file);
      // Compared by pointer, and before the dialog is released, since the filters belong to it.
      GtkFileFilter* chosen = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(d));
      for (size_t i = 0; i < filters->size(); ++i) {
        if ((*filters)[i] == chosen) choice->filter = i;
      }
    }
    g_object_unref(d);
    // Comes last, when the dialog has been let go, so nothing of it is touched after done runs.
    pending->done(std::move(choice));
  }

  int run(const WindowSpec& spec, ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    context_ = webkit_web_context_new_ephemeral();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_web_context_register_uri_scheme(context_, kScheme, &GtkShell::on_scheme_request, this, nullptr);

    // Tests drive the window through WebKitWebDriver attached to WebKit's
    // inspector server; only then is automation allowed.
    bool automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (automated) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
    }

    gtk_window_set_default_icon_name(kApplicationId);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    default_title_ = spec.title;
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), spec.label.c_str());
    gtk_widget_set_name(window_, spec.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    GdkGeometry geometry = {};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                           WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;  // no browser menu (Back, Reload, ...) in an app window
                     }),
                     nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    // The page's title is the window's: it tells how far the running job is.
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       const char* title = webkit_web_view_get_title(view);
                       gtk_window_set_title(GTK_WINDOW(shell->window_),
                                            title && *title ? title : shell->default_title_.c_str());
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    setup_drops();

    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->confirm_close() ? FALSE : TRUE;
                     }),
                     this);
    // Ctrl+Q quits as closing the window does, asking the same question
    // first; the window sees the key before the page.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer self) -> gboolean {
                       const auto mods = key->state & gtk_accelerator_get_default_mod_mask();
                       if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(key->keyval) != GDK_KEY_q) return FALSE;
                       if (static_cast<GtkShell*>(self)->confirm_close()) gtk_widget_destroy(w);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      g_unix_signal_add(sig, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_CONTINUE;
      }, nullptr);
    }

    // The first document arrives whole, under the page's own address: a
    // reload asks the scheme for it again.
    auto document = handlers_.start_document ? handlers_.start_document() : std::nullopt;
    if (document) {
      webkit_web_view_load_html(view_, document->c_str(), kStartUrl);
    } else {
      webkit_web_view_load_uri(view_, kStartUrl);
    }
    gtk_widget_show_all(window_);
    gtk_main();

    if (handlers_.on_exit) handlers_.on_exit();
    return 0;
  }

  // Whether the window may close: at once, or after the user confirmed the
  // question the application asks (an installation or a job would be stopped).
  bool confirm_close() {
    if (!handlers_.close_question) return true;
    std::optional<CloseQuestion> question = handlers_.close_question();
    if (!question) return true;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", question->text.c_str());
    if (!question->detail.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question->detail.c_str());
    }
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question->keep.c_str(), GTK_RESPONSE_CANCEL, question->quit.c_str(),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(dialog), "Movelta");
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_ACCEPT;
  }

  // Builds a guarded call such as window.__movelta_event("progress",{"n":1}); an event sent before
  // the page has defined the function is dropped. Dumping the channel as JSON quotes and escapes
  // it, while the payload goes in as it stands and so must be valid JSON already. The script is
  // built on the calling thread, but view_ is read only on the main one.
  void emit(const std::string& channel, const std::string& payload_json) override {
    nlohmann::json ch = channel;
    std::string script = "window.__movelta_event&&window.__movelta_event(" + ch.dump() + "," + payload_json + ")";
    on_main_thread([this, script = std::move(script)] { run_script(script); });
  }

 private:
  // Main thread only. No callback is passed, so the script's result, or an exception in it, is not
  // reported back.
  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // rfind from position 0 can match only at the very start, so "/a/ipc/x" is still a file
    // request. What follows the prefix is the command: "/ipc/list" runs "list".
    if (path.rfind(kIpcPrefix, 0) == 0) {
      self->handle_command(request, percent_decode(path.substr(kIpcPrefix.size())));
      return;
    }
    // Having no handler and finding no file both end in the 404 below.
    auto file = self->handlers_.serve ? self->handlers_.serve(path) : std::nullopt;
    if (!file) {
      finish_request(request, 404, "Not Found", "text/plain", "not found");
      return;
    }
    finish_request(request, 200, "OK", file->mime_type, std::move(file->body));
  }

  // The window shows the app's page and nothing else: web links go to the
  // user's browser, and every other navigation or new window is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    switch (navigation_verdict(uri ? uri : "")) {
      case Navigation::Allow:
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) break;  // one window only
        webkit_policy_decision_use(decision);
        return TRUE;
      case Navigation::OpenInBrowser: {
        std::string error;
        if (!static_cast<GtkShell*>(data)->open_in_browser(uri, error)) std::fprintf(stderr, "movelta: %s\n", error.c_str());
        break;
      }
      case Navigation::Refuse:
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void handle_command(WebKitURISchemeRequest* request, const std::string& name) {
    // Only the app's own page may call the commands.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // A missing header is passed on as nullopt and not as an empty string, because command_allowed
    // accepts the first and refuses the second.
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    // The address comes from the view that sent the request. With no view, or none loaded yet, it
    // is empty and the command is refused.
    const char* page = from ? webkit_web_view_get_uri(from) : nullptr;
    if (!command_allowed(origin ? std::optional<std::string_view>(origin) : std::nullopt, page ? page : "")) {
      finish_request(request, 403, "Forbidden", "text/plain", "commands answer the app's own page only");
      return;
    }
    std::string body = read_body(request);
    // Answered by the shell itself, since the dialog needs the window; this name does not reach
    // the command handler.
    if (name == "__shell_open_file") {
      open_file_dialog(request, body);
      return;
    }
    if (!handlers_.command) {
      finish_with_reply(request, CommandReply::error("command " + name + " not found"));
      return;
    }
    // Keeps the request alive until the reply, which may come long after this function has
    // returned. The unref in the reply pairs with it, so the reply has to be called exactly once:
    // a second call would release a reference it does not hold, and no call would leave the page
    // waiting.
    g_object_ref(request);
    handlers_.command(name, body, [request](CommandReply reply) {
      // The reply can arrive on any thread, while the request may be finished and released only on
      // the main one.
      on_main_thread([request, reply = std::move(reply)] {
        finish_with_reply(request, reply);
        g_object_unref(request);
      });
    });
  }

  // The native open-file dialog: {"title", "filters": [{"name", "extensions"}],
  // "multiple"} → the chosen path (a list of paths with "multiple": true), or
  // null when the user cancels.
  void open_file_dialog(WebKitURISchemeRequest* request, const std::string& body) {
    // The false turns parse exceptions off: malformed JSON gives a discarded value, which is not
    // an object and so is replaced by empty arguments and their defaults.
    nlohmann::json args = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!args.is_object()) args = nlohmann::json::object();
    std::string title = args.value("title", std::string("Open"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_),
                                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    const bool multiple = args.value("multiple", false);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    // The response handler captures nothing, so that it converts to a C function pointer; what it
    // needs travels as data on the dialog.
    g_object_set_data(G_OBJECT(dialog), "movelta-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
    if (args.contains("filters") && args["filters"].is_array()) {
      for (const auto& f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& ext : f["extensions"]) {
            // These extensions come without a dot, unlike those of SaveDialog. Entries that are
            // not strings are skipped.
            if (ext.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(ext.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
    }
    // Held until the user answers, well after this function has returned; the response handler
    // releases it.
    g_object_ref(request);
    g_object_set_data(G_OBJECT(dialog), "movelta-request", request);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                       auto* req = static_cast<WebKitURISchemeRequest*>(g_object_get_data(G_OBJECT(d), "movelta-request"));
                       nlohmann::json result = nullptr;
                       // With "multiple" the result is a list even for one file. A cancel leaves
                       // it null in both modes, so the page can tell it from an empty list.
                       if (response == GTK_RESPONSE_ACCEPT &&
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "movelta-multiple"))) {
                         result = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           result.push_back(std::string(static_cast<char*>(f->data)));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       } else if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           result = std::string(file);
                           g_free(file);
                         }
                       }
                       // File names need not be valid UTF-8, and a strict dump would throw on such
                       // bytes; here they become replacement characters.
                       finish_with_reply(req, CommandReply::json(result.dump(-1, ' ', false,
                                                                             nlohmann::json::error_handler_t::replace)));
                       g_object_unref(req);
                       g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // File drops: the window, not the web view, is the drop target, so drops
  // carry the files' absolute paths.
  void setup_drops() {
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_dest_unset(GTK_WIDGET(view_));
    // Without default behaviours GTK leaves the whole exchange to the handlers: on_drag_motion
    // reports the status and asks for the data, and on_drag_data finishes the drop.
    gtk_drag_dest_set(window_, static_cast<GtkDestDefaults>(0), targets, 1, GDK_ACTION_COPY);
    g_signal_connect(window_, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), this);
    g_signal_connect(window_, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), this);
    g_signal_connect(window_, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), this);
    g_signal_connect(window_, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), this);
  }

  // Calls run_script directly, as GTK runs the drag handlers on the main thread. The kind is put
  // between quotes without escaping, so it has to be a plain word such as "enter".
  void emit_drag(const char* kind, const std::vector<std::string>& paths) {
    nlohmann::json p = paths;
    std::string script = std::string("window.__movelta_drag&&window.__movelta_drag(\"") + kind + "\"," +
                         p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    run_script(script);
  }

  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The first motion only asks for the data, because "enter" has to carry the paths. Motions
    // that come before on_drag_data has them send nothing to the page; later ones send "over".
    if (!self->drag_inside_) {
      self->drag_inside_ = true;
      self->drag_paths_.clear();
      self->drag_entered_ = false;
      GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
      if (target != GDK_NONE) gtk_drag_get_data(w, ctx, target, time);
    } else if (self->drag_entered_) {
      self->emit_drag("over", self->drag_paths_);
    }
    // Each motion has to be answered, or the source would take the window for one that accepts no
    // drop.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // GTK sends a leave right before every drop; only a leave that no drop
    // follows is the pointer leaving the window.
    self->drop_pending_ = false;
    // Deferred so that a drop right behind the leave can show itself first. On a drop, the check
    // finds drop_pending_ set, or drag_inside_ already cleared if the data came sooner, and does
    // nothing. With no drop, both are as the leave left them and the page is told "leave".
    on_main_thread([self] {
      if (self->drop_pending_ || !self->drag_inside_) return;
      self->drag_inside_ = false;
      self->drag_entered_ = false;
      self->drag_paths_.clear();
      self->emit_drag("leave", {});
    });
  }

  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // on_drag_data receives the paths for hovering and for dropping alike, and tells the two apart
    // by this flag.
    self->drop_pending_ = true;
    GdkAtom target = gtk_drag_dest_find_target(w, ctx, nullptr);
    if (target == GDK_NONE) {
      gtk_drag_finish(ctx, FALSE, FALSE, time);
      return TRUE;
    }
    // The answer arrives in on_drag_data, which also finishes the drag; until then the source is
    // kept waiting.
    gtk_drag_get_data(w, ctx, target, time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint,
                           guint time, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(sel)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(file);
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    // A drop is reported even when no local path was found, with an empty list. The state is
    // cleared first, so the next motion counts as a new drag.
    if (self->drop_pending_) {
      self->drop_pending_ = false;
      self->drag_inside_ = false;
      self->drag_entered_ = false;
      self->drag_paths_.clear();
      self->emit_drag("drop", paths);
      // Success without deletion: the source keeps its files, as fits a copy.
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      return;
    }
    self->drag_paths_ = paths;
    // A further answer during the same drag renews the paths but does not send "enter" again.
    if (!self->drag_entered_) {
      self->drag_entered_ = true;
      self->emit_drag("enter", paths);
      self->emit_drag("over", paths);
    }
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Movelta");
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver asks for a view and is given the existing one, so tests work on the very window
    // that run opened.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       return static_cast<GtkShell*>(d)->view_;
                     }),
                     data);
  }

  // The session bus when there is one to reach; never starts one.
  static GDBusConnection* session_bus() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
      const char* runtime = g_getenv("XDG_RUNTIME_DIR");
      // An empty address counts as unset; the socket in the runtime directory must then exist.
      // Without this test, g_bus_get_sync could try to launch a bus.
      if (!runtime || !g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS)) return nullptr;
    }
    // The caller releases the reference it gets. A failed connection gives null like a missing
    // bus, and show_in_folder then opens the folder directly.
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }

  // Opens a folder with the desktop's handler for folders.
  static bool open_folder(const std::string& uri, std::string& error) {
    // Expects a URI, not a path. The error text is set only on failure.
    GError* failure = nullptr;
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), &failure);
    g_object_unref(launch);
    if (!opened) {
      error = std::string("no file manager could open ") + uri + ": " + (failure ? failure->message : "unknown error");
      g_clear_error(&failure);
    }
    return opened;
  }

  static void on_file_manager_reply(GObject* bus, GAsyncResult* result, gpointer data) {
    // Takes over the string allocated in show_in_folder, so it is freed on each way out.
    std::unique_ptr<std::string> fallback(static_cast<std::string*>(data));
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
    // Any reply counts as success, whatever it holds. An error, such as a timeout or no such
    // service, leads to the plain folder; show_in_folder has long returned, so a failure of that
    // too can only be logged.
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    g_clear_error(&failure);
    std::string error;
    if (!open_folder(*fallback, error)) std::fprintf(stderr, "movelta: %s\n", error.c_str());
  }

  ShellHandlers handlers_;
  std::string default_title_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Belongs to the window as its child; null before run creates it and again once the window is
  // destroyed.
  WebKitWebView* view_ = nullptr;
  // True from the first motion of a drag until its drop or a real leave.
  bool drag_inside_ = false;
  // True once the paths have arrived and "enter" has been sent.
  bool drag_entered_ = false;
  // True between the drop and the arrival of its data.
  bool drop_pending_ = false;
  // The paths being dragged, sent again with each "over".
  std::vector<std::string> drag_paths_;
};

}  // namespace

std::unique_ptr<Shell> make_shell() {
  // The page is panels of text and one WebGL view. WebKit paints such a page
  // on the processor as quickly as through the graphics card, without the GL
  // context and shader compiler that card painting sets up in the web
  // process: about 27 MiB less at idle, more where GL is a software
  // rasterizer (llvmpipe). WebGL and the compositing of the layers still go
  // through GL. A value the user has set is kept ("0" paints through the
  // card again). This runs before the program starts any thread, while
  // changing the environment is safe; the web process inherits it.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  return std::make_unique<GtkShell>();
}

}  // namespace movelta
