/*
 * Turns a batch's videos and server addresses into messages for the user, returned as text instead
 * of printed. The video checks run in the calling thread and keep the order given; the server
 * check runs one thread per address and gathers the results in address order. The three checks
 * share no state, and none calls another, so the caller decides their order and what a non-empty
 * result means.
 */
#include "cli/batch_checks.h"

#include <algorithm>
#include <future>
#include <map>
#include <system_error>

#include "backend/jobs/server_rotation.h"
#include "backend/jobs/video.h"
#include "backend/runtime/comfy_server.h"

namespace movelta::cli {

namespace {

std::string quoted(const fs::path& p) { return "`" + p.string() + "`"; }

// The file a path names, whatever way it is written or linked to.
fs::path identity(const fs::path& video) {
  std::error_code ec;
  // Fails for a path that does not exist, among others. The fallback then still matches "./a.mp4"
  // with "a.mp4", but follows no links.
  fs::path canonical = fs::canonical(video, ec);
  return ec ? fs::absolute(video).lexically_normal() : canonical;
}

}  // namespace

std::vector<std::string> unreadable_videos(const std::vector<fs::path>& videos) {
  std::vector<std::string> lines;
  for (const fs::path& video : videos) {
    if (auto why = unreadable_video_reason(video)) {
      lines.push_back(quoted(video) + ": not a video Movelta can read (" + *why + ")");
    }
  }
  return lines;
}

DistinctVideos distinct_videos(const std::vector<fs::path>& videos) {
  struct Given {
    std::size_t first;                 // its place among the distinct videos
    std::vector<fs::path> other_names;  // the other ways it was written, once each
    int times = 0;
  };
  DistinctVideos out;
  std::map<fs::path, Given> given;
  // The map iterates sorted by path, so this list is what keeps the notes in the order the files
  // were first given.
  std::vector<fs::path> order;
  for (const fs::path& video : videos) {
    const fs::path file = identity(video);
    // The size is taken before the push below, so it is the index this video gets if its file is
    // new; for a known file the entry stays as it was.
    auto [it, added] = given.try_emplace(file, Given{out.videos.size(), {}, 0});
    if (added) {
      out.videos.push_back(video);
      order.push_back(file);
    } else if (video != out.videos[it->second.first] &&
               std::find(it->second.other_names.begin(), it->second.other_names.end(), video) ==
                   it->second.other_names.end()) {
      it->second.other_names.push_back(video);
    }
    // Counts the first mention too: a.mp4, ./a.mp4, a.mp4 gives 3 times with ./a.mp4 as the one
    // other name.
    ++it->second.times;
  }
  for (const fs::path& file : order) {
    const Given& g = given[file];
    if (g.times < 2) continue;
    std::string note = quoted(out.videos[g.first]) + " is given " +
                       (g.times == 2 ? std::string("twice") : std::to_string(g.times) + " times");
    if (!g.other_names.empty()) {
      std::string names;
      for (const fs::path& name : g.other_names) names += (names.empty() ? "" : ", ") + quoted(name);
      note += " (also as " + names + ")";
    }
    out.notes.push_back(note + ": it runs once");
  }
  return out;
}

ServerAnswers ask_servers(const std::vector<ComfyServerAddress>& servers, std::chrono::milliseconds wait) {
  // Asked all at once: a server that does not answer costs the wait once.
  std::vector<std::future<std::optional<std::string>>> asked;
  for (const ComfyServerAddress& address : servers) {
    asked.push_back(std::async(std::launch::async, [address, wait] {
      ComfyServer server(address);
      server.timeout = wait;
      return server_gone(server);
    }));
  }
  std::vector<std::pair<std::string, std::string>> silent;  // url, why
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // Waits for that server's thread; asked[i] belongs to servers[i] because both loops follow the
    // same order.
    if (auto why = asked[i].get()) silent.emplace_back(servers[i].url, *why);
  }
  ServerAnswers answers;
  // Also taken for an empty server list, which would otherwise pass the next test as 0 == 0 and be
  // refused.
  if (silent.empty()) return answers;
  if (silent.size() == servers.size()) {
    std::string refusal = servers.size() == 1 ? "the ComfyUI server does not answer, so nothing was queued:"
                                              : "no ComfyUI server of the batch answers, so nothing was queued:";
    for (const auto& [url, why] : silent) refusal += "\n  " + url + ": " + why;
    answers.refusal = refusal;
    return answers;
  }
  for (const auto& [url, why] : silent) {
    answers.notes.push_back("the ComfyUI server at " + url + " does not answer (" + why +
                            "): the batch runs on the others");
  }
  return answers;
}

}  // namespace movelta::cli
