#include "cli/progress_view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "backend/jobs/endings.h"

namespace movelta::cli {

namespace {

// Redraws closer together than this only happen for a change of status.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;
constexpr int kNarrowBarWidth = 10;
// A name is shortened down to this before the bar gives way.
constexpr size_t kShortestLabel = 16;
// Names are shortened for this much of the times ("about 12 min left").
constexpr size_t kTimesWidth = 20;
// Queued jobs beyond this many rows of the block are counted, not listed.
constexpr size_t kMostQueuedRows = 8;

// NaN and both infinities become 0 here. std::clamp would let NaN through, and the callers' cast
// of NaN to int is undefined.
float clamped(float fraction) {
  if (!std::isfinite(fraction)) return 0.0f;
  return std::clamp(fraction, 0.0f, 1.0f);
}

std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  size_t length = text_width(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string stage_text(const std::optional<Stage>& stage) {
  return stage ? std::string(to_string(*stage)) : "-";
}

int whole_percent(float fraction) { return static_cast<int>(std::floor(clamped(fraction) * 100.0f + 1e-4f)); }

std::atomic<bool> g_resized{true};
std::atomic<int> g_terminal_fd{STDOUT_FILENO};

void on_resize(int) { g_resized.store(true); }

}  // namespace

std::string progress_bar(float fraction, int width) {
  // Rounds half up: 0.25 of 20 gives floor(5.5) = 5 filled cells. The clamp keeps the result
  // within 0 and width, so neither string length below can go negative as long as width itself is
  // not.
  int filled = static_cast<int>(std::floor(clamped(fraction) * static_cast<float>(width) + 0.5f));
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-') +
         "]";
}

std::string percent_text(float fraction) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%3d%%", whole_percent(fraction));
  return buf;
}

size_t text_width(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string fit_columns(std::string_view text, int columns) {
  if (columns <= 0) return "";
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // This byte starts the first character too many, so cutting in front of it leaves no
    // multi-byte character split.
    if (seen == static_cast<size_t>(columns)) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::string shorten_middle(std::string_view text, int columns) {
  const size_t width = text_width(text);
  if (columns <= 0) return "";
  if (width <= static_cast<size_t>(columns)) return std::string(text);
  if (columns == 1) return "…";
  // The end (an extension, a take number) tells names of a batch apart as
  // often as the start: both keep half of what is left.
  const size_t keep = static_cast<size_t>(columns) - 1;
  const size_t head = (keep + 1) / 2, tail = keep - head;
  std::string start = fit_columns(text, static_cast<int>(head));
  // The tail's first byte: skip `width - tail` characters.
  size_t skip = width - tail, at = 0, seen = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen == skip) break;
    ++seen;
  }
  return start + "…" + std::string(text.substr(at));
}

std::string shorten_end(std::string_view text, int columns) {
  if (columns <= 0) return "";
  if (text_width(text) <= static_cast<size_t>(columns)) return std::string(text);
  std::string start = fit_columns(text, columns - 1);
  while (!start.empty() && start.back() == ' ') start.pop_back();
  return start + "…";
}

std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "; ";
    else if (c != '\r') out += c;
  }
  return out;
}

std::string_view stage_words(Stage stage) {
  switch (stage) {
    case Stage::Preparing: return "Getting the video ready";
    case Stage::DetectingPerson: return "Finding the person";
    case Stage::EstimatingMotion: return "Recovering the motion";
    case Stage::BuildingMesh: return "Building the body";
    case Stage::Finalizing: return "Saving the result";
  }
  return "Getting the video ready";
}

std::string left_text(std::int64_t seconds) {
  if (seconds < 45) return "less than a minute left";
  const std::int64_t minutes = (seconds + 30) / 60;
  if (minutes < 60) return "about " + std::to_string(minutes) + " min left";
  const std::int64_t hours = minutes / 60, rest = minutes % 60;
  return "about " + std::to_string(hours) + " h" + (rest == 0 ? "" : " " + std::to_string(rest) + " min") + " left";
}

std::string times_text(const ProgressEvent& event) {
  std::string out;
  if (event.elapsed_seconds && *event.elapsed_seconds >= 0) {
    out = duration_text(static_cast<std::uint64_t>(*event.elapsed_seconds * 1000.0));
  }
  if (event.status == JobStatus::Processing && event.seconds_left) {
    if (!out.empty()) out += " · ";
    out += left_text(*event.seconds_left);
    if (event.estimated) out += " (estimate)";
  }
  return out;
}

TerminalSize terminal_size() {
  static TerminalSize size;
  static bool watching = false;
  if (!watching) {
    watching = true;
    struct sigaction action = {};
    action.sa_handler = on_resize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
  }
  if (g_resized.exchange(false)) {
    struct winsize ws = {};
    if (::ioctl(g_terminal_fd.load(), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      size = {ws.ws_col, ws.ws_row};
    }
  }
  return size;
}

int terminal_columns() { return terminal_size().columns; }

void read_terminal_size_from(int fd) {
  g_terminal_fd.store(fd);
  g_resized.store(true);
}

bool live_terminal() {
  const char* term = std::getenv("TERM");
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  return ::isatty(STDOUT_FILENO) && !dumb;
}

bool colour_wanted() {
  // https://no-color.org: set to anything but the empty text.
  const char* no_colour = std::getenv("NO_COLOR");
  return live_terminal() && !(no_colour != nullptr && no_colour[0] != '\0');
}

std::string toned(std::string_view text, Tone tone, bool colour) {
  if (!colour || tone == Tone::None) return std::string(text);
  const char* code = "";
  switch (tone) {
    case Tone::None: break;
    case Tone::Running: code = "\x1b[36m"; break;
    case Tone::Done: code = "\x1b[32m"; break;
    case Tone::Failed: code = "\x1b[1;31m"; break;
    case Tone::Stopped: code = "\x1b[33m"; break;
    case Tone::Dim: code = "\x1b[2m"; break;
  }
  return code + std::string(text) + "\x1b[0m";
}

Tone tone_of(JobStatus status) {
  switch (status) {
    case JobStatus::Queued: return Tone::Dim;
    case JobStatus::Processing: return Tone::Running;
    case JobStatus::Completed: return Tone::Done;
    case JobStatus::Failed: return Tone::Failed;
    case JobStatus::Cancelled:
    case JobStatus::Interrupted: return Tone::Stopped;
  }
  return Tone::None;
}

std::string json_line(const WireJson& value) {
  return value.dump(-1, ' ', false, WireJson::error_handler_t::replace);
}

WireJson rounded_figures(WireJson value) {
  if (!value.is_object()) return value;
  for (const char* key : {"progress", "fraction", "elapsed_seconds"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_float()) continue;
    *it = std::round(it->get<double>() * 1000.0) / 1000.0;
  }
  return value;
}

std::string plain_line(const std::string& video, const ProgressEvent& event) {
  std::string pct = percent_text(event.progress);
  pct.erase(0, pct.find_first_not_of(' '));
  // A failure says its headline here; the whole cause follows in the summary.
  const std::string& message = event.headline ? *event.headline : event.message;
  return video + " " + event.job_id + " " + std::string(to_string(event.status)) + " " + stage_text(event.stage) +
         " " + pct + " " + one_line(message);
}

std::string plain_key(const ProgressEvent& event) {
  return std::string(to_string(event.status)) + " " + stage_text(event.stage) + " " +
         std::to_string(whole_percent(event.progress));
}

void LiveBlock::show(const std::vector<std::string>& above, const std::vector<std::string>& block) {
  std::string frame;
  if (height_ > 0) frame += "\x1b[" + std::to_string(height_) + "A";
  // Each line wipes the row it starts on, and the rest of the row it ends
  // on: a line printed above the block may be wider than the terminal and
  // run on over the next row. (Wiping the whole screen below the block's
  // top instead would, with the block at the top of the screen, be taken
  // for a clear screen: tmux then scrolls every frame into its history.)
  frame += "\r";
  for (const auto& line : above) frame += "\x1b[2K" + line + "\x1b[K\n";
  for (const auto& line : block) frame += "\x1b[2K" + line + "\x1b[K\n";
  // A block shorter than the last leaves its old rows below: wiped.
  frame += "\x1b[J";
  std::fwrite(frame.data(), 1, frame.size(), out_);
  std::fflush(out_);
  height_ = static_cast<int>(block.size());
}

void LiveBlock::clear() {
  if (height_ == 0) return;
  // Row by row, for the reason show() gives; the cursor ends where the
  // block began.
  std::string up = "\x1b[" + std::to_string(height_) + "A\r";
  for (int row = 0; row < height_; ++row) up += row + 1 < height_ ? "\x1b[2K\x1b[1B" : "\x1b[2K";
  if (height_ > 1) up += "\x1b[" + std::to_string(height_ - 1) + "A";
  std::fwrite(up.data(), 1, up.size(), out_);
  std::fflush(out_);
  height_ = 0;
}

LiveView::LiveView(std::FILE* out, std::vector<std::string> labels, std::vector<std::string> ids, bool colour)
    : screen_(out), colour_(colour) {
  for (size_t i = 0; i < labels.size(); ++i) {
    Row row{labels[i], ids[i], {}};
    row.state.job_id = ids[i];
    row.state.message = "queued";
    label_width_ = std::max(label_width_, text_width(labels[i]));
    rows_.push_back(std::move(row));
  }
}

void LiveView::update(const ProgressEvent& event) {
  for (auto& row : rows_) {
    if (row.id != event.job_id) continue;
    bool status_changed = row.state.status != event.status;
    // The bar never steps back, whatever an event says.
    const float shown = std::max(row.state.progress, event.progress);
    row.state = event;
    row.state.progress = shown;
    row.reported_at = std::chrono::steady_clock::now();
    dirty_ = true;
    if (status_changed) draw(true);
    return;
  }
}

void LiveView::ended(const std::string& id, std::vector<std::string> lines) {
  for (auto& row : rows_) {
    if (row.id != id || row.ended) continue;
    row.ended = true;
    pending_above_.insert(pending_above_.end(), lines.begin(), lines.end());
    dirty_ = true;
  }
}

void LiveView::above(std::string line) {
  pending_above_.push_back(std::move(line));
  dirty_ = true;
}

std::string LiveView::render(const Row& row, int columns, size_t label_width, bool with_bar,
                             std::chrono::steady_clock::time_point now) const {
  const ProgressEvent& s = row.state;
  const bool running = s.status == JobStatus::Processing;
  std::string state;
  if (running && s.stage) state = std::string(stage_words(*s.stage));
  else if (running) state = "Starting";
  else state = s.status == JobStatus::Queued ? "Queued" : std::string(to_string(s.status));
  // The times go on between reports, as a clock does.
  ProgressEvent timed = s;
  if (running && row.reported_at.time_since_epoch().count() != 0) {
    const double since = std::chrono::duration<double>(now - row.reported_at).count();
    if (timed.elapsed_seconds) *timed.elapsed_seconds += since;
    if (timed.seconds_left) {
      timed.seconds_left = std::max<std::int64_t>(0, *timed.seconds_left - static_cast<std::int64_t>(since));
    }
  }
  const std::string times = running ? times_text(timed) : "";

  constexpr size_t kStateWidth = 23;  // "Getting the video ready"
  std::string line = pad(shorten_middle(row.label, static_cast<int>(label_width)), label_width) + "  " +
                     toned(pad(state, kStateWidth), tone_of(s.status), colour_) + "  ";
  size_t used = label_width + 2 + kStateWidth + 2;
  if (with_bar) {
    const int room = columns - 1 - static_cast<int>(used) - 4;
    const int bar = room >= kBarWidth + 3 + static_cast<int>(kTimesWidth) ? kBarWidth : kNarrowBarWidth;
    line += progress_bar(s.progress, bar) + " ";
    used += static_cast<size_t>(bar) + 3;
  }
  line += percent_text(s.progress);
  used += 4;
  // The times last, whole or not at all: one column stays spare, as a line
  // that fills the terminal exactly wraps on some terminals.
  const size_t room = static_cast<size_t>(std::max(0, columns - 1)) - std::min(used, static_cast<size_t>(columns - 1));
  if (!times.empty() && text_width(times) + 2 <= room) {
    line += "  " + times;
  } else if (running && timed.seconds_left && room >= 2) {
    std::string left = left_text(*timed.seconds_left) + (timed.estimated ? " (estimate)" : "");
    if (text_width(left) + 2 <= room) line += "  " + left;
  }
  return line;
}

std::vector<std::string> LiveView::block(TerminalSize size) const {
  const auto now = std::chrono::steady_clock::now();
  const int columns = std::max(size.columns, 20);
  // The block takes no more rows than the terminal has, less the cursor's.
  const size_t budget = static_cast<size_t>(std::max(1, size.rows - 1));
  std::vector<const Row*> running, queued;
  std::map<JobStatus, size_t> ended;
  for (const auto& row : rows_) {
    if (row.ended) ++ended[row.state.status];
    else if (row.state.status == JobStatus::Queued) queued.push_back(&row);
    else running.push_back(&row);
  }
  // The running jobs first; the queued ones too while they all fit, else
  // counted in the summary line.
  std::vector<const Row*> full;
  const size_t summary_rows = ended.empty() && running.size() + queued.size() <= std::min(budget, kMostQueuedRows) ? 0 : 1;
  for (const Row* r : running) {
    if (full.size() + 1 + summary_rows <= budget || (full.size() + 1 <= budget && queued.empty() && ended.empty())) {
      full.push_back(r);
    }
  }
  const size_t hidden_running = running.size() - full.size();
  size_t hidden_queued = queued.size();
  // A few queued jobs are shown each on its line; a longer queue is a count.
  if (hidden_running == 0 && full.size() + queued.size() + summary_rows <= std::min(budget, kMostQueuedRows)) {
    full.insert(full.end(), queued.begin(), queued.end());
    hidden_queued = 0;
  }

  // The names' column: as wide as the longest, unless the percentage would
  // not fit then; the bar goes before a name gets shorter than kShortestLabel.
  constexpr size_t kFixed = 2 + 23 + 2 + 4;
  const size_t usable = static_cast<size_t>(columns - 1);
  // Room for the whole bar and the times is kept too, down to the shortest name.
  const size_t without_times = usable > kFixed + kNarrowBarWidth + 3 ? usable - kFixed - kNarrowBarWidth - 3 : 0;
  const size_t roomy = usable > kFixed + kBarWidth + 3 + kTimesWidth ? usable - kFixed - kBarWidth - 3 - kTimesWidth : 0;
  size_t label_width = std::min(label_width_, std::max(std::min(without_times, kShortestLabel), roomy));
  bool with_bar = label_width >= std::min(label_width_, kShortestLabel);
  if (!with_bar) label_width = std::min(label_width_, usable > kFixed ? usable - kFixed : 1);
  label_width = std::max<size_t>(label_width, 1);

  std::vector<std::string> lines;
  for (const Row* r : full) lines.push_back(render(*r, columns, label_width, with_bar, now));
  if (summary_rows > 0 || hidden_running > 0 || hidden_queued > 0) {
    std::vector<std::pair<std::string, Tone>> parts;
    if (hidden_running > 0) parts.emplace_back(std::to_string(hidden_running) + " more running", Tone::Running);
    if (hidden_queued > 0) parts.emplace_back(std::to_string(hidden_queued) + " queued", Tone::Dim);
    auto count = [&](JobStatus status, const char* word, Tone tone) {
      if (auto it = ended.find(status); it != ended.end() && it->second > 0) {
        parts.emplace_back(std::to_string(it->second) + " " + word, tone);
      }
    };
    count(JobStatus::Completed, "done", Tone::Done);
    count(JobStatus::Failed, "failed", Tone::Failed);
    count(JobStatus::Cancelled, "cancelled", Tone::Stopped);
    count(JobStatus::Interrupted, "interrupted", Tone::Stopped);
    std::string plain, shown;
    for (const auto& [text, tone] : parts) {
      plain += (plain.empty() ? "" : " · ") + text;
      shown += (shown.empty() ? "" : " · ") + toned(text, tone, colour_);
    }
    // Colour codes take no columns; on a terminal too narrow for the whole
    // line it is cut, without them.
    lines.push_back(text_width(plain) <= usable ? shown : fit_columns(plain, static_cast<int>(usable)));
  }
  return lines;
}

void LiveView::draw(bool now) {
  auto t = std::chrono::steady_clock::now();
  // A running job's clock moves each second even without news.
  const bool ticking = std::any_of(rows_.begin(), rows_.end(), [](const Row& r) {
    return !r.ended && r.state.status == JobStatus::Processing;
  });
  if (!dirty_ && !(ticking && t - last_draw_ >= std::chrono::seconds(1))) return;
  if (!now && drawn_ && t - last_draw_ < kRedrawInterval && pending_above_.empty()) return;
  screen_.show(pending_above_, block(terminal_size()));
  pending_above_.clear();
  drawn_ = true;
  dirty_ = false;
  last_draw_ = t;
}

void LiveView::notice(const std::string& text) {
  screen_.clear();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  dirty_ = true;
  draw(true);
}

}  // namespace movelta::cli
