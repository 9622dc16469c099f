// How movelta-cli shows progress: one line per job, redrawn in place on a
// terminal, or one plain line per change when the output goes elsewhere.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/types.h"

namespace movelta::cli {

// "[#####---------------]" for a fraction of 0.25 and a width of 20.
std::string progress_bar(float fraction, int width);
// " 25%": the fraction as a whole percentage, right-aligned in four places.
std::string percent_text(float fraction);
// Cuts text to at most `columns` characters (UTF-8 aware).
std::string fit_columns(std::string_view text, int columns);
// The width of the terminal on stdout, or 80.
int terminal_columns();
// A message that may span lines, on one line ("; " between its lines).
std::string one_line(std::string_view text);

// A JSON value on one line; text that is not valid UTF-8 (a path, a tool's
// output) is written with U+FFFD in place of the bad bytes, never refused.
std::string json_line(const WireJson& value);

// The one plain line of a change: "<video> <job id> <status> <stage|-> <pct>% <message>".
std::string plain_line(const std::string& video, const ProgressEvent& event);

// The live view of a batch on a terminal: one line per job, the lines of
// all jobs redrawn together in place with ANSI cursor movement.
class LiveView {
 public:
  // `labels`: the text naming each job (its video), in display order.
  LiveView(std::FILE* out, std::vector<std::string> labels, std::vector<std::string> ids);

  // Takes the job's new state; the screen follows on the next draw. The bar
  // shows the highest progress the job has reported.
  void update(const ProgressEvent& event);
  // Redraws when something changed and the last draw is old enough (or
  // `now` is set).
  void draw(bool now = false);
  // Prints a line above the live lines (on stderr), then redraws them below it.
  void notice(const std::string& text);

 private:
  struct Row {
    std::string label;
    std::string id;
    ProgressEvent state;
  };
  std::string render(const Row& row, int columns) const;

  std::FILE* out_;
  std::vector<Row> rows_;
  size_t label_width_ = 0;
  bool drawn_ = false;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace movelta::cli
