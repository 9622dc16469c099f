// What movelta-cli says about itself: the help of each command, wrapped to
// the terminal, and the man page, written from the one command tree that
// main.cc declares (CLI11's apps and options); the shell completions
// (completions.h) read the same tree.
//
// The tree carries everything they need: a command's description and its
// examples (its footer, one example a line); an option's names, description,
// default and value: a value named `a|b|c` is one of those words, FILE a
// file, DIR a folder. A command in no group is hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace movelta::cli {

// The width help is wrapped to: the terminal's (TIOCGWINSZ on stdout), else
// COLUMNS when it is a number, else 80.
int help_width();

// `text` broken into lines of at most `width` columns at spaces; a word
// longer than a line stays whole on a line of its own.
std::vector<std::string> wrap_words(std::string_view text, size_t width);

// "movelta-cli runtime status".
std::string command_path(const CLI::App& command);

// The help of `command`, wrapped to `width` columns: its usage, what it does,
// its arguments, options and commands, its examples; for the program itself
// also the exit statuses, the data folder and the environment.
std::string help_text(const CLI::App& command, int width);

// The command's visible subcommands, in the order they were declared.
std::vector<const CLI::App*> visible_subcommands(const CLI::App& command);
const CLI::App* find_subcommand(const CLI::App& command, std::string_view name);

// Levenshtein distance, in bytes.
size_t edit_distance(std::string_view a, std::string_view b);
// The name closest to `word` when it is near enough to be a slip of the
// fingers (at most 2 edits, and fewer than the word's length).
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names);

// The manual page, in roff.
std::string man_page(const CLI::App& app, const std::string& version_line);

}  // namespace movelta::cli
