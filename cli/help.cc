// Help, did-you-mean and the manual page of movelta-cli, from its command tree.
#include "cli/help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <numeric>

namespace movelta::cli {

namespace {

// What the program's own help says after its commands; the man page says
// the same in its sections.
struct Entry {
  const char* name;
  const char* text;
};
// help_text and man_page both print this table and kEnvironment in the order written here, so a
// change shows in both.
const Entry kExitStatuses[] = {
    {"0", "success: every job completed, the command did what it says"},
    {"1", "a job or the command failed (the cause is on stderr)"},
    {"2", "a usage error: an unknown command or option, a missing file, a wrong value, a settings file "
          "that cannot be read; nothing was started"},
    {"130", "interrupted (Ctrl-C)"},
};
#ifdef __APPLE__
constexpr const char* kDataFolder =
    "~/Library/Application Support/Movelta, unless --data-dir names another: the runtime, the jobs and "
    "settings.json (the window's settings)";
#else
constexpr const char* kDataFolder =
    "$XDG_CONFIG_HOME/Movelta when XDG_CONFIG_HOME is set, else ~/.config/Movelta, unless --data-dir names "
    "another: the runtime, the jobs and settings.json (the window's settings)";
#endif
const Entry kEnvironment[] = {
    {"MOVELTA_COMFY_URL", "the ComfyUI server elsewhere that runs the jobs (http://HOST:PORT); --server wins"},
    {"MOVELTA_BLENDER", "the Blender program the FBX export runs; it wins over the settings"},
    {"MOVELTA_COMFY_CLI", "a comfy-cli to use while none is installed in the data folder"},
    {"COLUMNS", "the width help is wrapped to when the output is no terminal"},
};

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx: é is two
// bytes and one column. A wide character counts as one column too.
size_t columns_of(std::string_view text) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

// In CLI11 an empty group name hides a command from help. visible_subcommands filters by this, and
// through it help, the manual page and the completions agree on what is shown.
bool is_hidden(const CLI::App& command) { return command.get_group().empty(); }

// The comparison turns one filter into two: with positional true it keeps the arguments, with
// false the options and flags.
std::vector<const CLI::Option*> options_of(const CLI::App& command, bool positional) {
  return command.get_options([positional](const CLI::Option* o) { return o->nonpositional() != positional; });
}

bool takes_value(const CLI::Option& option) { return option.get_type_size_max() > 0; }

// "VIDEO..." for a positional, "-o, --output FILE" for an option.
std::string label_of(const CLI::Option& option) {
  if (!option.nonpositional()) {
    // The dots say that more than one value is accepted.
    return option.get_name(true) + (option.get_items_expected_max() > 1 ? "..." : "");
  }
  std::string label;
  for (const auto& s : option.get_snames()) label += (label.empty() ? "-" : ", -") + s;
  for (const auto& l : option.get_lnames()) label += (label.empty() ? "--" : ", --") + l;
  if (takes_value(option)) label += " " + option.get_type_name();
  return label;
}

std::string description_of(const CLI::Option& option) {
  std::string text = option.get_description();
  // An option without a default has an empty string here and gets no parenthesis.
  if (!option.get_default_str().empty()) text += " (default: " + option.get_default_str() + ")";
  return text;
}

// The footer holds one example a line. Blank lines are dropped, and a last line without a line
// break is still taken.
std::vector<std::string> examples_of(const CLI::App& command) {
  std::vector<std::string> lines;
  std::string footer = command.get_footer();
  for (size_t at = 0; at < footer.size();) {
    size_t nl = footer.find('\n', at);
    if (nl == std::string::npos) nl = footer.size();
    if (nl > at) lines.push_back(footer.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Starts with the full path from the program's name on, which man_page counts on when it cuts that
// name off. A required argument stands bare, an optional one in brackets, and COMMAND appears only
// if a visible subcommand exists.
std::string usage_of(const CLI::App& command) {
  std::string usage = command_path(command);
  if (!options_of(command, false).empty()) usage += " [OPTIONS]";
  for (const CLI::Option* p : options_of(command, true)) {
    usage += " " + (p->get_required() ? label_of(*p) : "[" + label_of(*p) + "]");
  }
  if (!visible_subcommands(command).empty()) usage += " COMMAND";
  return usage;
}

// Rows of a name and what it is: the text beside the name when the column
// leaves it room, else under it.
void put_rows(std::string& out, const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows,
              size_t width) {
  if (rows.empty()) return;
  out += "\n" + title + ":\n";
  size_t name_width = 0;
  for (const auto& [name, text] : rows) name_width = std::max(name_width, columns_of(name));
  // A column wider than a third of the line leaves the texts too little.
  const size_t column = std::min(name_width, std::max<size_t>(width / 3, 12)) + 4;
  // Texts go beside the names only if at least 24 columns remain for them. At width 30 with a
  // longest name of 20 the column is 16, and 16 + 24 is over 30, so the texts go under the names,
  // indented by 6.
  const bool beside = width >= column + 24;
  for (const auto& [name, text] : rows) {
    const size_t indent = beside ? column : 6;
    std::vector<std::string> lines = wrap_words(text, width > indent ? width - indent : 1);
    std::string first = "  " + name;
    // Decided for each row: a name too long for the column takes its own line, and its text starts
    // below at the same indent as the others. A row without text prints the name alone.
    if (beside && columns_of(first) + 2 <= indent && !lines.empty()) {
      out += first + std::string(indent - columns_of(first), ' ') + lines.front() + "\n";
      lines.erase(lines.begin());
    } else {
      out += first + "\n";
    }
    for (const auto& l : lines) out += std::string(indent, ' ') + l + "\n";
  }
}

void put_text(std::string& out, std::string_view text, size_t width, size_t indent = 0) {
  // The widths are unsigned, so an indent as wide as the line or wider must not be subtracted;
  // width 1 then puts each word on its own line.
  for (const auto& l : wrap_words(text, width > indent ? width - indent : 1)) out += std::string(indent, ' ') + l + "\n";
}

}  // namespace

// The terminal on stdout wins over COLUMNS, which counts only when stdout gives no width.
int help_width() {
  struct winsize ws = {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    // The whole value has to be a number from 1 to 9999: 80x, an empty value and 0 are passed over
    // and give 80.
    if (end != columns && *end == '\0' && n > 0 && n < 10000) return static_cast<int>(n);
  }
  return 80;
}

// Fills each line with as many words as fit. Runs of spaces shrink to one, and a word longer than
// the width is kept whole on a line of its own. Only spaces separate words; text without words
// gives no lines.
std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    // The 1 is the space between. At width 10, aaaa and bbbb make 9 and share a line; cccc would
    // make it 14 and starts the next.
    if (!line.empty() && columns_of(line) + 1 + columns_of(word) > width) {
      lines.push_back(std::move(line));
      // A moved-from string has no defined content, so it is cleared before the next word is
      // added.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    at = end;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string command_path(const CLI::App& command) {
  std::string path = command.get_name();
  // Climbs to the root and puts each parent's name in front, so a nested command reads as it is
  // typed.
  for (const CLI::App* up = command.get_parent(); up; up = up->get_parent()) path = up->get_name() + " " + path;
  return path;
}

std::vector<const CLI::App*> visible_subcommands(const CLI::App& command) {
  // CLI11's get_subcommands without a filter gives only the commands parsed on the command line;
  // the filter is what makes it go through the declared ones.
  return command.get_subcommands([](const CLI::App* sub) { return !is_hidden(*sub); });
}

// Looks at direct subcommands only, by exact name, and finds hidden ones too. The result points
// into the tree and is null when there is no match.
const CLI::App* find_subcommand(const CLI::App& command, std::string_view name) {
  for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->get_name() == name) return sub;
  }
  return nullptr;
}

std::string help_text(const CLI::App& command, int columns) {
  // A width of at least 20 keeps the unsigned subtraction of 7, the length of the Usage label,
  // from wrapping around.
  const size_t width = static_cast<size_t>(std::max(columns, 20));
  std::string out;
  std::vector<std::string> usage = wrap_words(usage_of(command), width - 7);
  for (size_t i = 0; i < usage.size(); ++i) out += (i == 0 ? "Usage: " : "       ") + usage[i] + "\n";
  out += "\n";
  put_text(out, command.get_description(), width);

  std::vector<std::pair<std::string, std::string>> arguments, options, commands;
  for (const CLI::Option* p : options_of(command, true)) arguments.emplace_back(label_of(*p), description_of(*p));
  for (const CLI::Option* o : options_of(command, false)) options.emplace_back(label_of(*o), description_of(*o));
  for (const CLI::App* sub : visible_subcommands(command)) commands.emplace_back(sub->get_name(), sub->get_description());
  put_rows(out, "Arguments", arguments, width);
  put_rows(out, "Options", options, width);
  put_rows(out, "Commands", commands, width);
  if (!commands.empty()) {
    out += "\n";
    put_text(out, "Each command has its help: " + command_path(command) + " COMMAND --help.", width);
  }
  if (std::vector<std::string> examples = examples_of(command); !examples.empty()) {
    out += "\nExamples:\n";
    // A long example goes on under itself, further in.
    for (const auto& e : examples) {
      // The lines are wrapped for the deeper indent of 6, so the first, indented by 2, fits as
      // well.
      std::vector<std::string> lines = wrap_words(e, width > 6 ? width - 6 : 1);
      for (size_t i = 0; i < lines.size(); ++i) out += std::string(i == 0 ? 2 : 6, ' ') + lines[i] + "\n";
    }
  }
  // Only the root has no parent, so these sections appear in the program's own help and not in a
  // subcommand's.
  if (command.get_parent() == nullptr) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& e : kExitStatuses) rows.emplace_back(e.name, e.text);
    put_rows(out, "Exit status", rows, width);
    out += "\nData folder:\n";
    put_text(out, kDataFolder, width, 2);
    rows.clear();
    for (const auto& e : kEnvironment) rows.emplace_back(e.name, e.text);
    put_rows(out, "Environment", rows, width);
  }
  return out;
}

// Levenshtein distance in bytes, with a single row kept: before pass i, row[j] is the distance
// from the first i - 1 bytes of a to the first j of b. From ab to b the row goes from 0 1 to 1 1
// to 2 1, so the distance is 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Keeps the value of the previous pass before it is overwritten; the next column needs it as
      // its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // Starting at 3 with a strict comparison accepts at most two edits, and of equally near names
  // the first in the list wins.
  size_t best_distance = 3;
  for (const auto& name : names) {
    const size_t d = edit_distance(word, name);
    // The distance must also be below the word's length, otherwise a short word would match by
    // being replaced whole: ls is two edits from rm, and 2 < 2 fails. An empty word matches
    // nothing.
    if (d < best_distance && d < word.size()) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// ---- The manual page ------------------------------------------------------

namespace {

// Escapes plain text for roff, so markup such as \fB has to be added outside the call. A hyphen
// becomes \- to come out as the minus sign that options are typed with.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with a dot or an apostrophe is read as a request; the zero-width \& in
  // front prevents that. Only the start of the text is guarded, so it should hold a single line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void man_items(std::string& out, const CLI::App& command) {
  for (bool positional : {true, false}) {
    for (const CLI::Option* o : options_of(command, positional)) {
      // After .TP the next line is the tag and the one after it the indented text, so the label
      // has to stay on one line.
      out += ".TP\n\\fB" + roff(label_of(*o)) + "\\fR\n" + roff(description_of(*o)) + "\n";
    }
  }
}

// One example a line, a long one going on under itself (the page's width
// is the reader's).
void man_examples(std::string& out, const std::vector<std::string>& examples) {
  out += ".RS 4\n";
  // Roff joins lines into a paragraph, so .br is put between examples to keep them apart.
  for (size_t i = 0; i < examples.size(); ++i) out += (i == 0 ? "" : ".br\n") + roff(examples[i]) + "\n";
  out += ".RE\n";
}

// Goes down the tree, a command before its own subcommands. The headings are all of one level, and
// the full path in usage_of tells where a nested command belongs.
void man_commands(std::string& out, const CLI::App& command) {
  for (const CLI::App* sub : visible_subcommands(command)) {
    out += ".SS \"" + roff(usage_of(*sub)) + "\"\n" + roff(sub->get_description()) + "\n";
    man_items(out, *sub);
    if (std::vector<std::string> examples = examples_of(*sub); !examples.empty()) {
      out += ".PP\nExamples:\n";
      man_examples(out, examples);
    }
    man_commands(out, *sub);
  }
}

}  // namespace

std::string man_page(const CLI::App& app, const std::string& version_line) {
  std::string name = app.get_name();
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The empty third field of .TH is the date. .nh turns hyphenation off and .ad l aligns to the
  // left, so option names are not split and gaps are not stretched.
  std::string out = ".TH " + roff(upper) + " 1 \"\" \"" + roff(version_line) + "\" \"User Commands\"\n.nh\n.ad l\n";
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(app.get_description()) + "\n";
  // The name is already printed in bold, so it and the space after it are cut from the usage. This
  // needs app to be the root and to have an option, an argument or a visible command: with nothing
  // after the name, substr would throw.
  out += ".SH SYNOPSIS\n.B " + roff(name) + "\n" + roff(usage_of(app).substr(name.size() + 1)) + "\n";
  out += ".SH DESCRIPTION\n" + roff(app.get_description()) + "\n.PP\nEach command has its help: \\fB" + roff(name) +
         " help\\fR \\fICOMMAND\\fR, or \\fB" + roff(name) + "\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR.\n";
  out += ".SH OPTIONS\n";
  man_items(out, app);
  out += ".SH COMMANDS\n";
  man_commands(out, app);
  if (std::vector<std::string> examples = examples_of(app); !examples.empty()) {
    out += ".SH EXAMPLES\n";
    man_examples(out, examples);
  }
  out += ".SH EXIT STATUS\n";
  for (const auto& e : kExitStatuses) out += ".TP\n.B " + roff(e.name) + "\n" + roff(e.text) + "\n";
  out += ".SH FILES\n" + roff(kDataFolder) + "\n";
  out += ".SH ENVIRONMENT\n";
  for (const auto& e : kEnvironment) out += ".TP\n.B " + roff(e.name) + "\n" + roff(e.text) + "\n";
  return out;
}

}  // namespace movelta::cli
