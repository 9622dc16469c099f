// Double of curl, for the server status probe and the downloads of the
// runtime installation.
//
// Script keys (per call, see fake_common.h), optionally chosen by URL through
// "urls": {"<url suffix>": {...}}, whose entry overrides the call's keys:
//   "http_code": text printed for -w "%{http_code}" (without it, a -w call
//                behaves like curl with nothing listening: prints 000, exit 7)
//   "body": content written to the -o file (default: a line naming the URL)
//   "exit", "signal", "delay_ms", "stderr": as in fake_common.h; "stderr"
//                is curl's error line, printed as curl prints it: not with
//                -s alone, and with -sS
// As curl, a download to a file (-o) without -s draws curl's progress meter
// on stderr first.
#include <unistd.h>

#include <fstream>
#include <string>

#include "fake_common.h"

int main(int argc, char** argv) {
  fake::Json call = fake::begin_call("curl", argc, argv);

  std::string out_file, write_out, url;
  bool silent = false, show_error = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--silent") silent = true;
    else if (a == "--show-error") show_error = true;
    else if (a.size() > 1 && a[0] == '-' && a[1] != '-' && a != "-o" && a != "-w" && a != "-m") {
      // Short flags together: -fsSL.
      silent |= a.find('s') != std::string::npos;
      show_error |= a.find('S') != std::string::npos;
    }
    if (a == "-o" && i + 1 < argc) out_file = argv[++i];
    else if (a == "-w" && i + 1 < argc) write_out = argv[++i];
    else if ((a == "-m" || a == "--retry" || a == "--max-time") && i + 1 < argc) ++i;
    else if (!a.empty() && a[0] != '-') url = a;
  }
  fake::apply_url_entry(call, url);
  if (silent && !show_error) call.erase("stderr");
  if (!out_file.empty() && !silent) {
    fake::write_all(2, "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n"
                       "                                 Dload  Upload   Total   Spent    Left  Speed\n"
                       "  0     0    0     0    0     0      0      0 --:--:-- --:--:-- --:--:--     0");
  }

  fake::run_common(call);

  if (!write_out.empty()) {
    if (!call.contains("http_code")) {
      fake::write_all(1, "000");
      fake::finish(call, 7);
    }
    fake::write_all(1, call["http_code"].get<std::string>());
  }
  if (!out_file.empty()) {
    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    out << call.value("body", "fake download of " + url + "\n");
  }
  fake::finish(call, 0);
}
