// What the page asks of the desktop: a web page in the user's browser, a
// notification when the window is out of sight.
#include "app/commands/handlers.h"
#include "app/origin.h"

namespace movelta {

// Only a web link: the window's own pages and other schemes are not the
// browser's to open.
void cmd_open_link(CommandCall& call) {
  const std::string url = call.text("url");
  if (navigation_verdict(url) != Navigation::OpenInBrowser) {
    call.reply(CommandReply::error("not a web link: " + url));
    return;
  }
  call.reply(done_reply(call.state->open_link(url)));
}

void cmd_notify(CommandCall& call) {
  call.state->notify(DesktopNotice{call.text("title"), call.text("body")});
  call.reply(json_reply(WireJson(nullptr)));
}

}  // namespace movelta
