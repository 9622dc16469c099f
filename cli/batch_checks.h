// What `movelta-cli process` checks before it queues anything, so that a
// batch is refused whole, naming every cause, instead of starting jobs that
// fail one after another.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/core/server_address.h"

namespace movelta::cli {

namespace fs = std::filesystem;

// One line per video that is no video Movelta can read, each naming it as
// the user wrote it: "`notes.txt`: not a video Movelta can read (Invalid
// data found when processing input)". Empty when all of them are.
std::vector<std::string> unreadable_videos(const std::vector<fs::path>& videos);

// The videos of a batch with each file once, in the order first given: the
// same file under two names (a link, "./a.mp4" and "a.mp4") is one file, by
// its canonical path. `notes` says which were given more than once.
struct DistinctVideos {
  std::vector<fs::path> videos;
  std::vector<std::string> notes;  // "`a.mp4` is given twice: it runs once"
};
DistinctVideos distinct_videos(const std::vector<fs::path>& videos);

// How long a server has to answer before the batch.
inline constexpr std::chrono::seconds kServerAnswerWait{10};

// The ComfyUI servers elsewhere a batch runs on, each asked for its stats
// (GET /system_stats) at once. `refusal` when none answers: the batch does
// not start, and it names each server and why. `notes` for those that do
// not answer while others do: the batch runs on the others.
struct ServerAnswers {
  std::optional<std::string> refusal;
  std::vector<std::string> notes;
};
ServerAnswers ask_servers(const std::vector<ComfyServerAddress>& servers,
                          std::chrono::milliseconds wait = kServerAnswerWait);

}  // namespace movelta::cli
