/*
 * Brings the application up in one pass and ends the process itself, whether start-up fails or the
 * window closes. Backend state reaches the window through callbacks holding a plain shell pointer,
 * and the window reaches the backend through the handlers given to run. Configuration, the
 * embedded page and the display are checked in that order, each failure ending with code 101
 * before the window runs.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/assets.h"
#include "app/commands.h"
#include "app/page_server.h"
#include "app/shell.h"
#include "backend/core/config.h"

namespace movelta {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "movelta: %s\n", message.c_str());
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, hence the
  // explicit flush first.
  std::fflush(stderr);
  std::_Exit(101);
}

// The embedded page is whole: an index document that decompresses.
bool page_is_whole(std::span<const assets::EmbeddedAsset> page) {
  // Uses the same lookup that later answers the window's requests; comparing the key rejects an
  // answer taken from another asset.
  auto index = serve_page("/index.html", page);
  return index && index->key == "index.html";
}

}  // namespace

void run_app() {
  auto config = AppConfig::load();
  if (!config) fatal(config.error().to_string());

  auto shell = make_shell();
  // The shell lives until the process ends: worker threads may still emit.
  Shell* shell_handle = shell.get();
  auto state = std::make_shared<AppState>(std::move(config).value(),
                                          [shell_handle](const std::string& channel, const std::string& payload) {
                                            shell_handle->emit(channel, payload);
                                          });
  state->set_revealer([shell_handle](const fs::path& path) -> Status {
    std::string error;
    if (!shell_handle->show_in_folder(path.string(), error)) return BackendError::other(error);
    return Status::success();
  });
  state->set_link_opener([shell_handle](const std::string& url) -> Status {
    std::string error;
    if (!shell_handle->open_in_browser(url, error)) return BackendError::other(error);
    return Status::success();
  });
  state->set_notifier([shell_handle](const DesktopNotice& notice) { shell_handle->notify(notice); });
  // Unlike the callbacks returning a Status, this one hands over done, which carries the outcome.
  state->set_save_asker([shell_handle](const SaveDialog& dialog, SaveDialogDone done) {
    shell_handle->ask_save_path(dialog, std::move(done));
  });
  CommandSurface commands(state);

  const std::span<const assets::EmbeddedAsset> page = assets::embedded_assets();
  if (!page_is_whole(page)) {
    std::fputs("the generated application context failed during creation: the embedded page has no readable "
               "index.html\n",
               stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }

  std::string display_error;
  if (!shell->init(display_error)) {
    fatal("error while building the Movelta application: " + display_error +
          "\nRun it on a desktop session, or under a virtual display: xvfb-run -a movelta");
  }

  ShellHandlers handlers;
  // Capturing the span copies only a pointer and a length, not the assets.
  handlers.serve = [page](std::string_view path) { return serve_page(path, page); };
  handlers.start_document = [page] { return start_document(page); };
  // Capturing commands by reference holds because this frame is never unwound: the function ends
  // in _Exit.
  handlers.command = [&commands](const std::string& name, const std::string& args, ReplyFn reply) {
    commands.dispatch(name, args, std::move(reply));
  };
  handlers.on_exit = [&commands] { commands.on_exit(); };
  handlers.close_question = [&commands] { return commands.close_question(); };
  shell->run(WindowSpec{}, std::move(handlers));
  // Job workers and an installation may still be running: end here, without
  // tearing down what they use.
  shell.release();
  // Buffered output could be lost without these flushes, as in fatal.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace movelta
