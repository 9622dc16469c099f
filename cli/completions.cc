// Shell completions of movelta-cli for bash, zsh and fish, from its command
// tree: each script finds the command words typed so far, then offers that
// command's subcommands, options, or what its argument or option takes.
#include "cli/completions.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "cli/help.h"

namespace movelta::cli {

namespace {

// What an option's value, or a command's argument, is completed with.
struct Values {
  // None is the default, so an empty Values means that nothing is known to offer. Only Words fills
  // the list; File and Dir leave finding the candidates to the shell.
  enum Kind { None, File, Dir, Words } kind = None;
  std::vector<std::string> words;
};

// Goes by the option's type name alone. COMMAND stands for the root's visible subcommands, which
// is why the root is passed along with an option that may sit deep in the tree. A name that is
// none of the three and has no bar gives None.
Values values_of(const CLI::Option& option, const CLI::App& root) {
  const std::string type = option.get_type_name();
  if (type == "FILE") return {Values::File, {}};
  if (type == "DIR") return {Values::Dir, {}};
  if (type == "COMMAND") {
    Values v{Values::Words, {}};
    for (const CLI::App* sub : visible_subcommands(root)) v.words.push_back(sub->get_name());
    return v;
  }
  if (type.find('|') == std::string::npos) return {};
  Values v{Values::Words, {}};
  // Cuts at each bar: bash|zsh|fish is cut at 4, at 8 and at its length 13, then at becomes 14 and
  // the loop ends. The test is <= so that an empty piece after a last bar still counts as a word.
  for (size_t at = 0; at <= type.size();) {
    size_t bar = std::min(type.find('|', at), type.size());
    v.words.push_back(type.substr(at, bar - at));
    at = bar + 1;
  }
  return v;
}

// A command of the tree with its words after the program's name.
struct Node {
  // Points into the CLI tree, which has to outlive the node.
  const CLI::App* app;
  std::vector<std::string> words;
  // The words joined by underscores: jobs then list gives jobs_list, and the root gives an empty
  // id. The bash and zsh scripts keep this same string in cmd, so it must stay equal to what
  // walk_arms assigns.
  std::string id() const {
    std::string id;
    for (const auto& w : words) id += (id.empty() ? "" : "_") + w;
    return id;
  }
};

// Lists a command before its subcommands, the root first. A hidden command is not entered, so
// everything below it is left out of the scripts as well.
std::vector<Node> nodes_of(const CLI::App& root) {
  std::vector<Node> nodes;
  std::function<void(const CLI::App&, std::vector<std::string>)> walk = [&](const CLI::App& app,
                                                                            std::vector<std::string> words) {
    nodes.push_back({&app, words});
    for (const CLI::App* sub : visible_subcommands(app)) {
      std::vector<std::string> deeper = words;
      deeper.push_back(sub->get_name());
      walk(*sub, deeper);
    }
  };
  walk(root, {});
  return nodes;
}

// What has a short or long name; in CLI11 a flag is an option too, one whose type size is 0.
std::vector<const CLI::Option*> flags_and_options(const CLI::App& app) {
  return app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
}

// Names with their dashes, as they are typed: short ones first, then long ones. The bash and zsh
// scripts compare whole words against these, while fish takes the bare names.
std::vector<std::string> spellings(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const auto& s : option.get_snames()) names.push_back("-" + s);
  for (const auto& l : option.get_lnames()) names.push_back("--" + l);
  return names;
}

// Only the first positional is looked at, whichever argument is being typed; null when the command
// takes none.
const CLI::Option* argument_of(const CLI::App& app) {
  auto positionals = app.get_options([](const CLI::Option* o) { return !o->nonpositional(); });
  return positionals.empty() ? nullptr : positionals.front();
}

// The separator is left out while the result is still empty, so none leads and none trails: two
// patterns joined with a bar make a|b, and no words make an empty string.
std::string joined(const std::vector<std::string>& words, const std::string& separator = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// Inside single quotes: bash and zsh end the quote around a quote.
std::string sh_quoted(std::string_view text) {
  // The text don't becomes 'don'\''t': the quote is closed, an escaped quote added and the quote
  // opened again.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The case arms, shared by bash and zsh, that walk the words typed so far:
// a command word moves into that command, an option's value is skipped.
std::string walk_arms(const std::vector<Node>& nodes) {
  // The arms rely on names both scripts must keep: cmd for the command reached, i for the loop's
  // index, and a case word of the form cmd/word. A word that matches no arm leaves cmd as it is.
  std::string arms;
  for (const Node& n : nodes) {
    for (const CLI::App* sub : visible_subcommands(*n.app)) {
      std::string id = n.id();
      // At the root the arm '/jobs' sets cmd=jobs; below it 'jobs/list' sets cmd=jobs_list. A name
      // is thus taken for a command only where the tree has it, directly under the command reached
      // so far.
      arms += "      " + sh_quoted(id + "/" + sub->get_name()) + ") cmd=" + (id.empty() ? "" : id + "_") +
              sub->get_name() + " ;;\n";
    }
    std::vector<std::string> valued;
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      // Flags take no value, so the word after them has to be read as usual.
      if (o->get_type_size_max() <= 0) continue;
      for (const auto& s : spellings(*o)) valued.push_back(sh_quoted(n.id() + "/" + s));
    }
    // All options of a command that take a value share one arm. Its extra i++ comes on top of the
    // loop's own, so a value that is spelled like a subcommand does not move cmd.
    if (!valued.empty()) arms += "      " + joined(valued, "|") + ") ((i++)) ;;\n";
  }
  return arms;
}

// The script tries three things in order, and the first that applies returns: the value of the
// option just before the cursor, then a subcommand or argument if the current word has no leading
// dash, then the option names. The loop starts at 1 because bash holds the program's name in word
// 0.
std::string bash_script(const CLI::App& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s = "# bash completion for " + root.get_name() + ", written by `" + root.get_name() +
                  " completions bash`\n_movelta_cli() {\n"
                  "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd='' i\n"
                  "  for ((i = 1; i < COMP_CWORD; i++)); do\n    case \"$cmd/${COMP_WORDS[i]}\" in\n" +
                  walk_arms(nodes) + "    esac\n  done\n  COMPREPLY=()\n  case \"$cmd/$prev\" in\n";
  // Gives the shell command that fills COMPREPLY. With compopt -o filenames, readline treats the
  // results as paths, adding a slash to a folder; its error output is dropped so that a shell
  // without compopt still completes.
  auto reply = [](const Values& v) -> std::string {
    switch (v.kind) {
      case Values::File: return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
      case Values::Dir: return "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
      case Values::Words: return "COMPREPLY=($(compgen -W " + sh_quoted(joined(v.words)) + " -- \"$cur\"))";
      case Values::None: break;
    }
    // A colon does nothing in the shell and keeps the arm valid. The return after it leaves
    // COMPREPLY empty, so an option that wants an unknown value is not answered with option names.
    return ":";
  };
  for (const Node& n : nodes) {
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      if (o->get_type_size_max() <= 0) continue;
      std::vector<std::string> arms;
      for (const auto& name : spellings(*o)) arms.push_back(sh_quoted(n.id() + "/" + name));
      s += "    " + joined(arms, "|") + ") " + reply(values_of(*o, root)) + "; return ;;\n";
    }
  }
  s += "  esac\n  if [[ $cur != -* ]]; then\n    case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> subs;
    for (const CLI::App* sub : visible_subcommands(*n.app)) subs.push_back(sub->get_name());
    // Subcommands go before an argument: a command that has both offers just the subcommands here.
    if (!subs.empty()) {
      s += "      " + sh_quoted(n.id()) + ") " + reply({Values::Words, subs}) + "; return ;;\n";
    } else if (const CLI::Option* arg = argument_of(*n.app)) {
      Values v = values_of(*arg, root);
      // Without an arm for None, the script runs on to the option names below, so they are offered
      // even for an empty current word.
      if (v.kind != Values::None) s += "      " + sh_quoted(n.id()) + ") " + reply(v) + "; return ;;\n";
    }
  }
  s += "    esac\n  fi\n  case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> names;
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      for (const auto& name : spellings(*o)) names.push_back(name);
    }
    // compgen keeps the names that begin with the current word. A command without options gets an
    // empty list and offers nothing.
    s += "    " + sh_quoted(n.id()) + ") COMPREPLY=($(compgen -W " + sh_quoted(joined(names)) + " -- \"$cur\")) ;;\n";
  }
  s += "  esac\n}\ncomplete -F _movelta_cli " + root.get_name() + "\n";
  return s;
}

// zsh's _describe takes "name:description"; a colon in the name is escaped.
std::string described(const std::string& name, const std::string& description) {
  // Just the first unescaped colon separates the two halves, so colons in the description can
  // stay. A name a:b is written as a\:b before the whole is quoted for the shell.
  std::string escaped;
  for (char c : name) escaped += c == ':' ? std::string("\\:") : std::string(1, c);
  return sh_quoted(escaped + ":" + description);
}

// The #compdef line has to come first, as zsh's compinit reads it to learn which command the file
// completes. Words count from 1 in zsh, the program being word 1, so the walk starts at 2 where
// bash starts at 1.
std::string zsh_script(const CLI::App& root) {
  const std::vector<Node> nodes = nodes_of(root);
  std::string s = "#compdef " + root.get_name() + "\n# zsh completion for " + root.get_name() + ", written by `" +
                  root.get_name() +
                  " completions zsh`\n_movelta-cli() {\n"
                  "  local cmd='' i\n  local -a commands options\n"
                  "  for ((i = 2; i < CURRENT; i++)); do\n    case \"$cmd/${words[i]}\" in\n" +
                  walk_arms(nodes) + "    esac\n  done\n  case \"$cmd/${words[CURRENT-1]}\" in\n";
  auto complete = [](const Values& v) -> std::string {
    switch (v.kind) {
      case Values::File: return "_files";
      case Values::Dir: return "_directories";
      // The words are written without quotes, so each has to be a plain shell word.
      case Values::Words: return "compadd -- " + joined(v.words);
      case Values::None: break;
    }
    // For an unknown value zsh shows a message in place of candidates; the arm's return then keeps
    // commands and options from being offered.
    return "_message value";
  };
  for (const Node& n : nodes) {
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      if (o->get_type_size_max() <= 0) continue;
      std::vector<std::string> arms;
      for (const auto& name : spellings(*o)) arms.push_back(sh_quoted(n.id() + "/" + name));
      s += "    " + joined(arms, "|") + ") " + complete(values_of(*o, root)) + "; return ;;\n";
    }
  }
  s += "  esac\n  case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    s += "    " + sh_quoted(n.id()) + ")\n";
    // These become the script's commands and options arrays, which the end of the script reads.
    // Each spelling of an option gets an entry of its own with the same description.
    std::vector<std::string> subs, opts;
    for (const CLI::App* sub : visible_subcommands(*n.app)) subs.push_back(described(sub->get_name(), sub->get_description()));
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      for (const auto& name : spellings(*o)) opts.push_back(described(name, o->get_description()));
    }
    if (!subs.empty()) s += "      commands=(" + joined(subs) + ")\n";
    s += "      options=(" + joined(opts) + ")\n";
    // An argument is completed only for a command without subcommands, and not when the current
    // word starts with a dash, since then the options are described instead.
    if (const CLI::Option* arg = argument_of(*n.app); arg && subs.empty()) {
      Values v = values_of(*arg, root);
      if (v.kind != Values::None) s += "      [[ ${words[CURRENT]} == -* ]] || " + complete(v) + "\n";
    }
    s += "      ;;\n";
  }
  // The commands array is declared empty and set only in arms of commands with subcommands, so its
  // length tells whether there are any to describe. The last line calls the function because zsh
  // autoloads the file: its first run defines the function and must also complete.
  s += "  esac\n"
       "  if [[ ${words[CURRENT]} == -* ]]; then\n    _describe -t options option options\n"
       "  elif (( ${#commands} )); then\n    _describe -t commands command commands\n  fi\n}\n"
       "_movelta-cli \"$@\"\n";
  return s;
}

// Inside fish's single quotes a quote and a backslash are escaped.
std::string fish_quoted(std::string_view text) {
  // The text it's becomes 'it\'s'. Unlike in bash and zsh, the quote stays open around the escape.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The condition under which a command's words are offered: its command
// words typed, and none of its subcommands yet.
std::string fish_condition(const Node& n) {
  std::vector<std::string> parts;
  for (const auto& w : n.words) parts.push_back("__fish_seen_subcommand_from " + w);
  std::vector<std::string> subs;
  for (const CLI::App* sub : visible_subcommands(*n.app)) subs.push_back(sub->get_name());
  // The root has no words to look for, so its condition is that no subcommand has been typed. For
  // jobs with the subcommands list and show it reads: jobs seen, and not list or show seen. A
  // command without subcommands needs only its own words.
  if (n.words.empty()) {
    parts.push_back("__fish_use_subcommand");
  } else if (!subs.empty()) {
    parts.push_back("not __fish_seen_subcommand_from " + joined(subs));
  }
  return fish_quoted(joined(parts, "; and "));
}

std::string fish_script(const CLI::App& root) {
  const std::string c = "complete -c " + root.get_name();
  // The first rule, -f, turns file names off for the whole command. Where a file is wanted, the
  // rules below turn them on again with -F.
  std::string s = "# fish completion for " + root.get_name() + ", written by `" + root.get_name() +
                  " completions fish`\n" + c + " -f\n";
  for (const Node& n : nodes_of(root)) {
    // Fish has no walk over the words as the other two scripts do; each rule carries this
    // condition and is tested by itself.
    const std::string when = " -n " + fish_condition(n);
    for (const CLI::App* sub : visible_subcommands(*n.app)) {
      s += c + when + " -a " + sub->get_name() + " -d " + fish_quoted(sub->get_description()) + "\n";
    }
    for (const CLI::Option* o : flags_and_options(*n.app)) {
      std::string line = c + when;
      for (const auto& sn : o->get_snames()) line += " -s " + sn;
      for (const auto& ln : o->get_lnames()) line += " -l " + ln;
      if (o->get_type_size_max() > 0) {
        Values v = values_of(*o, root);
        // A file needs -r -F, since -x means -r and -f together and would rule files out. The
        // folder helper stands in single quotes so that it runs at each completion and not once
        // when the script is loaded.
        if (v.kind == Values::File) line += " -r -F";
        else if (v.kind == Values::Dir) line += " -x -a '(__fish_complete_directories)'";
        else if (v.kind == Values::Words) line += " -x -a " + fish_quoted(joined(v.words));
        else line += " -x";
      }
      s += line + " -d " + fish_quoted(o->get_description()) + "\n";
    }
    // As in the other scripts, an argument counts only where there are no subcommands; None adds
    // no rule.
    if (const CLI::Option* arg = argument_of(*n.app); arg && visible_subcommands(*n.app).empty()) {
      Values v = values_of(*arg, root);
      if (v.kind == Values::File) s += c + when + " -F\n";
      else if (v.kind == Values::Dir) s += c + when + " -a '(__fish_complete_directories)'\n";
      else if (v.kind == Values::Words) s += c + when + " -a " + fish_quoted(joined(v.words)) + "\n";
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell) {
  // Shell names are compared exactly, case included. A shell added here belongs in
  // kCompletionShells too, and the other way round.
  if (shell == "bash") return bash_script(app);
  if (shell == "zsh") return zsh_script(app);
  if (shell == "fish") return fish_script(app);
  return std::nullopt;
}

}  // namespace movelta::cli
