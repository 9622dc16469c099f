/*
 * Turns job progress into text for a terminal or a log: bars, percentages, single plain lines, and
 * a block of rows that is redrawn in place. In LiveView, update stores an event in the row with
 * the matching id, render lays out one row, and draw writes all rows as one frame. Two flags steer
 * this: drawn_ says the rows are on screen, so the cursor must move up over them first, and dirty_
 * says they are out of date. Apart from status changes and notices, new progress appears when the
 * caller next calls draw.
 */
#include "cli/progress_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace movelta::cli {

namespace {

// Redraws closer together than this only happen for a change of status.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

// NaN and both infinities become 0 here. std::clamp would let NaN through, and the callers' cast
// of NaN to int is undefined.
float clamped(float fraction) {
  if (!std::isfinite(fraction)) return 0.0f;
  return std::clamp(fraction, 0.0f, 1.0f);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives code points
// rather than screen cells: "ü" is two bytes and counts as 1.
size_t utf8_length(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Text longer than the width comes back whole, so a long value pushes the later columns to the
// right.
std::string pad(std::string_view text, size_t width) {
  std::string out(text);
  size_t length = utf8_length(text);
  if (length < width) out.append(width - length, ' ');
  return out;
}

std::string stage_text(const std::optional<Stage>& stage) {
  return stage ? std::string(to_string(*stage)) : "-";
}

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
  std::snprintf(buf, sizeof buf, "%3d%%", static_cast<int>(std::floor(clamped(fraction) * 100.0f + 0.5f)));
  return buf;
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

int terminal_columns() {
  struct winsize ws = {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string json_line(const WireJson& value) {
  return value.dump(-1, ' ', false, WireJson::error_handler_t::replace);
}

std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "; ";
    else if (c != '\r') out += c;
  }
  return out;
}

std::string plain_line(const std::string& video, const ProgressEvent& event) {
  std::string pct = percent_text(event.progress);
  pct.erase(0, pct.find_first_not_of(' '));
  return video + " " + event.job_id + " " + std::string(to_string(event.status)) + " " + stage_text(event.stage) +
         " " + pct + " " + one_line(event.message);
}

LiveView::LiveView(std::FILE* out, std::vector<std::string> labels, std::vector<std::string> ids) : out_(out) {
  for (size_t i = 0; i < labels.size(); ++i) {
    Row row{labels[i], ids[i], {}};
    row.state.job_id = ids[i];
    row.state.message = "queued";
    label_width_ = std::max(label_width_, utf8_length(labels[i]));
    rows_.push_back(std::move(row));
  }
}

void LiveView::update(const ProgressEvent& event) {
  for (auto& row : rows_) {
    if (row.id != event.job_id) continue;
    // This comparison and the maximum below read the row's old state, so both must come before the
    // event overwrites it. A row at 0.6 that gets an event at 0.1 keeps 0.6 but takes the new
    // stage and message.
    bool status_changed = row.state.status != event.status;
    // A job's events may step back (its person-mask run starts over at
    // "preparing"); its bar never does.
    const float shown = std::max(row.state.progress, event.progress);
    row.state = event;
    row.state.progress = shown;
    dirty_ = true;
    if (status_changed) draw(true);
    return;
  }
}

std::string LiveView::render(const Row& row, int columns) const {
  const ProgressEvent& s = row.state;
  std::string line = pad(row.label, label_width_) + "  " + pad(to_string(s.status), 10) + "  " +
                     pad(stage_text(s.stage), 17) + "  " + progress_bar(s.progress, kBarWidth) + " " +
                     percent_text(s.progress) + "  " + one_line(s.message);
  // One column spare: a line that fills the terminal exactly would wrap on
  // some terminals and throw the cursor movement off.
  return fit_columns(line, columns - 1);
}

void LiveView::draw(bool now) {
  auto t = std::chrono::steady_clock::now();
  if (!dirty_ || (!now && drawn_ && t - last_draw_ < kRedrawInterval)) return;
  int columns = terminal_columns();
  std::string frame;
  // Each row ends in a newline, so after a frame the cursor rests one line below the last row;
  // moving up by the row count reaches the first.
  if (drawn_) frame += "\x1b[" + std::to_string(rows_.size()) + "A";
  for (const auto& row : rows_) frame += "\r\x1b[2K" + render(row, columns) + "\n";
  std::fwrite(frame.data(), 1, frame.size(), out_);
  std::fflush(out_);
  drawn_ = true;
  dirty_ = false;
  last_draw_ = t;
}

void LiveView::notice(const std::string& text) {
  if (drawn_) {
    // Erases the rows and flushes before the text goes out on stderr, a separate stream; otherwise
    // the two could reach the terminal in the wrong order.
    std::string up = "\x1b[" + std::to_string(rows_.size()) + "A\r\x1b[J";
    std::fwrite(up.data(), 1, up.size(), out_);
    std::fflush(out_);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // With drawn_ cleared, the next frame starts below the notice instead of moving up over it;
  // dirty_ makes draw write even though no row changed.
  drawn_ = false;
  dirty_ = true;
  draw(true);
}

}  // namespace movelta::cli
