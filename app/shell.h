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

struct ShellHandlers {
  // Answers a request for the page's files ("/index.html", ...).
  std::function<std::optional<ServedFile>(std::string_view path)> serve;
  // Runs one command on the main thread; the reply may come later.
  std::function<void(const std::string& name, const std::string& args_json, ReplyFn reply)> command;
  // The application's final exit event, on the main thread.
  std::function<void()> on_exit;
  // Asked when the user closes the window: a question to confirm the close
  // with (something would be cut short), or nothing to close at once.
  std::function<std::optional<std::string>()> close_question;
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
};

std::unique_ptr<Shell> make_shell();

}  // namespace movelta
