// The desktop web-view shell: one native window showing the embedded page,
// a command bridge, events to the page, file drops and the open-file dialog.
// It only transports; it knows nothing about jobs. The GTK/WebKitGTK back end
// lives in shell_gtk.cc; another platform's back end implements the same.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page_server.h"

namespace movelta {

// The application's identity on the desktop: its desktop entry is
// "<id>.desktop" and its icon is named the same.
inline constexpr const char* kApplicationId = "com.movelta.app";

struct WindowSpec {
  std::string label = "main";
  std::string title = "Movelta";
  int width = 1100;
  int height = 760;
  int min_width = 820;
  int min_height = 560;
};

// A reply to one command call from the page.
struct CommandReply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string body;  // JSON text, raw bytes, or the error string

  static CommandReply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CommandReply bytes(std::string data) { return {Kind::Bytes, std::move(data)}; }
  static CommandReply error(std::string message) { return {Kind::Error, std::move(message)}; }
};

// Called exactly once per command, from any thread.
using ReplyFn = std::function<void(CommandReply)>;

// The native save dialog: what it asks, and what the user chose.
struct SaveDialog {
  struct Filter {
    std::string name;       // "FBX (Blender, Unity, Unreal, Mixamo)"
    std::string extension;  // with its dot: ".fbx"
  };
  std::string title;
  std::string suggested_name;  // a file name, no folder
  std::string folder;          // where the dialog opens; empty: the toolkit's choice
  std::vector<Filter> filters;
  size_t chosen = 0;  // the filter selected when the dialog opens
};
struct SaveChoice {
  std::string path;
  size_t filter = 0;  // the filter selected when the user saved
};
// Called once, on the main thread: the choice, or nothing when cancelled.
using SaveDialogDone = std::function<void(std::optional<SaveChoice>)>;

// What the window asks before it closes while something would be cut short,
// and its two answers (with GTK's mnemonic underscores).
struct CloseQuestion {
  std::string text;
  std::string detail;  // below the question, in smaller type; may be empty
  std::string keep;    // "_Keep Installing": the window stays
  std::string quit;    // "_Stop and Quit"
  bool operator==(const CloseQuestion&) const = default;
};

// A desktop notification: a line in bold, and a line below it.
struct DesktopNotice {
  std::string title;
  std::string body;
  bool operator==(const DesktopNotice&) const = default;
};

struct ShellHandlers {
  // Answers a request for the page's files ("/index.html", ...).
  std::function<std::optional<ServedFile>(std::string_view path)> serve;
  // The first document, whole (see start_document); nullopt: the window
  // loads index.html from the scheme.
  std::function<std::optional<std::string>()> start_document;
  // Runs one command on the main thread; the reply may come later.
  std::function<void(const std::string& name, const std::string& args_json, ReplyFn reply)> command;
  // The application's final exit event, on the main thread.
  std::function<void()> on_exit;
  // Asked when the user closes the window (or quits with Ctrl+Q): a
  // question to confirm the close with (something would be cut short), or
  // nothing to close at once.
  std::function<std::optional<CloseQuestion>()> close_question;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Connects to the display; false with a reason when there is none.
  virtual bool init(std::string& error) = 0;
  // Opens the window and runs the event loop until the application ends.
  virtual int run(const WindowSpec& spec, ShellHandlers handlers) = 0;
  // Sends an event to the page; callable from any thread, events keep their order.
  virtual void emit(const std::string& channel, const std::string& payload_json) = 0;
  // Shows a file (selected, in its folder) or a folder in the user's file
  // manager; on the main thread. False with a reason when nothing can.
  virtual bool show_in_folder(const std::string& path, std::string& error) = 0;
  // Opens a web page in the user's browser; on the main thread. False with
  // a reason when nothing can.
  virtual bool open_in_browser(const std::string& url, std::string& error) = 0;
  // Shows a desktop notification; on the main thread. Without a session bus
  // (or a notification server on it) nothing is shown, and nothing is said.
  virtual void notify(const DesktopNotice& notice) = 0;
  // Asks where to save a file, with the native dialog (it confirms replacing
  // an existing file); on the main thread, answers through `done`.
  virtual void ask_save_path(const SaveDialog& dialog, SaveDialogDone done) = 0;
};

std::unique_ptr<Shell> make_shell();

}  // namespace movelta
