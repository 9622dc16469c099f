// How movelta-cli shows progress: a live block redrawn in place on a
// terminal, or one plain line per change a reader sees when the output goes
// elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/types.h"

namespace movelta::cli {

// "[#####---------------]" for a fraction of 0.25 and a width of 20.
std::string progress_bar(float fraction, int width);
// " 25%": the whole percent reached (100% only once there), right-aligned
// in four places.
std::string percent_text(float fraction);
// Cuts text to at most `columns` characters (UTF-8 aware).
std::string fit_columns(std::string_view text, int columns);
// Text of at most `columns` characters: too long, its middle gives way to
// "…" ("a-very-lo…name.mp4"), so that both its ends stay readable.
std::string shorten_middle(std::string_view text, int columns);
// Text of at most `columns` characters: too long, it ends in "…" where it
// is cut, as a sentence is read from its start.
std::string shorten_end(std::string_view text, int columns);
// The characters of UTF-8 text.
size_t text_width(std::string_view text);
// A message that may span lines, on one line ("; " between its lines).
std::string one_line(std::string_view text);

// The stage as the window names it: "Finding the person".
std::string_view stage_words(Stage stage);
// "about 3 min left", "less than a minute left", "about 1 h 20 min left".
std::string left_text(std::int64_t seconds);
// "2 min 10 s · about 3 min left (estimate)": what the event tells of its
// times; empty when it tells none.
std::string times_text(const ProgressEvent& event);

struct TerminalSize {
  int columns = 80;
  int rows = 24;
};
// The size of the terminal on stdout (80 by 24 when it tells none), read
// anew after the terminal said it changed (SIGWINCH).
TerminalSize terminal_size();
// Its width alone.
int terminal_columns();
// The terminal's size is read from `fd` from now on: stdout's copy while
// stdout itself is taken away (see ToolOutput).
void read_terminal_size_from(int fd);

// Whether stdout is a terminal that takes a live view (not TERM=dumb).
bool live_terminal();
// Whether states are shown in colour: on a live terminal, unless NO_COLOR is set.
bool colour_wanted();

// The states' colours; plain text without colour.
enum class Tone { None, Running, Done, Failed, Stopped, Dim };
std::string toned(std::string_view text, Tone tone, bool colour);
Tone tone_of(JobStatus status);

// A JSON value on one line; text that is not valid UTF-8 (a path, a tool's
// output) is written with U+FFFD in place of the bad bytes, never refused.
std::string json_line(const WireJson& value);
// The value with its fractions and seconds ("progress", "fraction",
// "elapsed_seconds") rounded to 3 decimals, for the CLI's own printing.
WireJson rounded_figures(WireJson value);

// The one plain line of a change: "<video> <job id> <status> <stage|-> <pct>% <message>".
std::string plain_line(const std::string& video, const ProgressEvent& event);
// What a reader of plain lines sees change: the state, the stage, the
// whole percent. Two events with the same key make the same line worth
// printing once.
std::string plain_key(const ProgressEvent& event);

// A block of lines at the bottom of a terminal, redrawn in place with ANSI
// cursor movement; lines that are to stay are printed above it. It never
// moves up over more lines than it drew, and draws no more lines than the
// terminal has rows less one.
class LiveBlock {
 public:
  explicit LiveBlock(std::FILE* out) : out_(out) {}
  // Prints `above` (lines that stay, scrolling up), then `block` in place
  // of the block drawn last.
  void show(const std::vector<std::string>& above, const std::vector<std::string>& block);
  // Wipes the block; the cursor goes where it began.
  void clear();
  int height() const { return height_; }

 private:
  std::FILE* out_;
  int height_ = 0;
};

// The live view of a batch on a terminal: the running jobs, the queued
// ones while the terminal has room for them, one line summing up the rest;
// each job that ends is printed once above the block, as it ended.
class LiveView {
 public:
  // `labels`: the text naming each job (its video), in display order.
  LiveView(std::FILE* out, std::vector<std::string> labels, std::vector<std::string> ids, bool colour);

  // Takes the job's new state; the screen follows on the next draw. The bar
  // shows the highest progress the job has reported.
  void update(const ProgressEvent& event);
  // The lines printed above the block once the job has ended (its outcome).
  void ended(const std::string& id, std::vector<std::string> lines);
  // A line printed above the block on the next draw, to stay.
  void above(std::string line);
  // Redraws when something changed and the last draw is old enough (or
  // `now` is set).
  void draw(bool now = false);
  // Prints a line above the live block (on stderr), then redraws it below.
  void notice(const std::string& text);
  // The frame for a terminal of this size: the lines above it, then the block.
  std::vector<std::string> block(TerminalSize size) const;

 private:
  struct Row {
    std::string label;
    std::string id;
    ProgressEvent state;
    std::chrono::steady_clock::time_point reported_at{};
    bool ended = false;
  };
  std::string render(const Row& row, int columns, size_t label_width, bool with_bar,
                     std::chrono::steady_clock::time_point now) const;

  LiveBlock screen_;
  std::vector<Row> rows_;
  std::vector<std::string> pending_above_;
  size_t label_width_ = 0;
  bool colour_ = false;
  bool drawn_ = false;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace movelta::cli
