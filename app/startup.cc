#include "app/startup.h"

#include <pthread.h>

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
  std::fflush(stderr);
  std::_Exit(101);
}

// What the window is built from: its settings and the page it shows.
struct AppContext {
  WindowSpec window;
  std::span<const assets::EmbeddedAsset> page;
  std::string error;
};

// Checks that the embedded page is whole: an index document that decompresses.
void build_context(AppContext& ctx) {
  ctx.page = assets::embedded_assets();
  auto index = serve_page("/index.html", ctx.page);
  if (!index || index->key != "index.html") ctx.error = "the embedded page has no readable index.html";
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_big_stack() {
  AppContext ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        build_context(*static_cast<AppContext*>(p));
        return nullptr;
      },
      &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return ctx;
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
  state->set_save_asker([shell_handle](const SaveDialog& dialog, SaveDialogDone done) {
    shell_handle->ask_save_path(dialog, std::move(done));
  });
  CommandSurface commands(state);

  AppContext ctx = build_context_on_big_stack();
  if (!ctx.error.empty()) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", ctx.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  std::string display_error;
  if (!shell->init(display_error)) {
    fatal("error while building the Movelta application: " + display_error +
          "\nRun it on a desktop session, or under a virtual display: xvfb-run -a movelta");
  }

  ShellHandlers handlers;
  handlers.serve = [page = ctx.page](std::string_view path) { return serve_page(path, page); };
  handlers.start_document = [page = ctx.page] { return start_document(page); };
  handlers.command = [&commands](const std::string& name, const std::string& args, ReplyFn reply) {
    commands.dispatch(name, args, std::move(reply));
  };
  handlers.on_exit = [&commands] { commands.on_exit(); };
  handlers.close_question = [&commands] { return commands.close_question(); };
  shell->run(ctx.window, std::move(handlers));
  // Job workers and an installation may still be running: end here, without
  // tearing down what they use.
  shell.release();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace movelta
