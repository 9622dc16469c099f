// The shell completions of movelta-cli, from its command tree (see help.h
// for what the tree carries).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace movelta::cli {

// The completion script of a shell ("bash", "zsh" or "fish"); none for
// another shell.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell);
inline constexpr const char* kCompletionShells = "bash|zsh|fish";

}  // namespace movelta::cli
