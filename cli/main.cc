// Command-line parsing of movelta-cli: the command tree, its help, and the
// usage errors; the commands live beside it.
#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "backend/provisioning/bootstrap.h"
#include "cli/cli.h"
#include "cli/completions.h"
#include "cli/help.h"

namespace movelta::cli {

// The line is put together first and written in one call, so output from another thread cannot
// land in the middle of it.
void print_error(std::string_view message) {
  std::string text = std::string(kProgramName) + ": " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string version_line() {
  return std::string(kProgramName) + " " + MOVELTA_VERSION + " (comfy-cli " + COMFY_CLI_VERSION + ", ComfyUI " +
         COMFY_CORE_VERSION + ")";
}

// An empty result means the error has already been printed, so callers only return kExitUsage.
// With --data-dir the config is built for that folder; without it AppConfig::load finds one.
std::optional<AppConfig> load_config(const CommonOptions& options) {
  if (options.data_dir) {
    // A folder that is not there yet is made; a file in its place is the
    // user's slip, said before anything tries to write under it.
    std::error_code ec;
    // With `ec`, a path that cannot be examined counts as not existing and passes this test; only
    // something known to exist and not be a folder is refused here.
    if (fs::exists(*options.data_dir, ec) && !fs::is_directory(*options.data_dir, ec)) {
      print_error("--data-dir `" + utf8_lossy(options.data_dir->native()) + "`: not a folder");
      return std::nullopt;
    }
    // This route does not go through AppConfig::load, so the remote server setting is read here
    // and put into the config below, before use_settings runs on it.
    auto remote = remote_server_setting();
    if (!remote) {
      print_error(remote.error().to_string());
      return std::nullopt;
    }
    // Said as its plain path: "videos/../data/" is the data folder beside videos.
    fs::path dir = fs::absolute(*options.data_dir).lexically_normal();
    // lexically_normal keeps a trailing slash, which leaves the last component empty:
    // "/home/a/data/" becomes "/home/a/data" here. The root "/" also has an empty last component
    // and is left as it is.
    if (dir.filename().empty() && dir != dir.root_path()) dir = dir.parent_path();
    AppConfig config = AppConfig::for_data_dir(dir);
    config.remote_server = std::move(*remote);
    if (Status used = use_settings(config); !used) {
      print_error(used.error().to_string());
      return std::nullopt;
    }
    return config;
  }
  auto config = AppConfig::load();
  if (!config) {
    print_error(config.error().to_string());
    return std::nullopt;
  }
  // A config can load and still carry a problem with its settings; the command stops on it rather
  // than run with settings the user did not choose.
  if (config->settings_problem) {
    print_error(*config->settings_problem);
    return std::nullopt;
  }
  // The move is spelled out because what is returned is the value inside `config`, not the local
  // itself, which alone would be moved implicitly.
  return std::move(*config);
}

namespace {

constexpr const char* kDataDirHelp = "data folder to use instead of the per-user one";

// CLI11 keeps a reference to `data_dir` and writes to it while parsing, so the variable must
// outlive the parse. It stays empty when the option is absent, which is how main knows to fall
// back to an outer level's folder.
void add_data_dir(CLI::App& command, std::optional<fs::path>& data_dir) {
  command.add_option("--data-dir", data_dir, kDataDirHelp)->type_name("DIR");
}

// What --json prints differs from command to command, so each passes its own help text; the data
// folder's text is shared.
void add_common(CLI::App& command, CommonOptions& options, const char* json_help) {
  add_data_dir(command, options.data_dir);
  command.add_flag("--json", options.json, json_help);
}

// A command's examples, one a line, kept as its footer (see help.h).
void examples(CLI::App& command, std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\n";
  command.footer(text);
}

// "a, b and c" (or "a, b or c").
std::string names_text(const std::vector<std::string>& names, const char* last = " and ") {
  std::string text;
  // The first name gets nothing before it, the last gets `last`, the others a comma: one name
  // gives "a", two give "a and b", three "a, b and c". The test for the first comes first, so a
  // single name is not treated as the last.
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  return text;
}

// Built from the visible commands only, so hidden ones such as man-page are neither suggested nor
// listed in an error.
std::vector<std::string> subcommand_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : visible_subcommands(command)) names.push_back(sub->get_name());
  return names;
}

// A word that names no command where a command is expected: said with the
// nearest name, or else with every name.
int unknown_command(const CLI::App& at, const std::string& word) {
  const std::vector<std::string> names = subcommand_names(at);
  // The words after the program's name: "runtime statsu".
  std::string where = command_path(at) + " ";
  where.erase(0, std::string(kProgramName).size() + 1);
  // For `runtime statsu`, `where` is "runtime " and "status" is 2 edits away, so the message
  // offers `runtime status`. At the top level `where` is empty, and only the word itself is
  // quoted.
  if (auto near = nearest_name(word, names)) {
    print_error("unknown command `" + where + word + "`: did you mean `" + where + *near + "`?");
  } else {
    print_error("unknown command `" + where + word + "`: the commands are " + names_text(names));
  }
  return kExitUsage;
}

// The command words of the command line, followed through the tree: where
// they lead, or the first word that names no command.
struct CommandWords {
  // The deepest command reached. It is never null, since the walk starts at the program itself,
  // and it points into the tree, so it must not outlive `app`.
  const CLI::App* command;
  std::optional<std::string> unknown;
};

// Walks the raw arguments instead of what CLI11 parsed, because it is used after a parse that
// failed. For `--data-dir d jobs lst` it passes over the option and d, enters jobs, and returns
// jobs with the unknown word "lst".
CommandWords follow_command_words(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* at = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" everything is an operand, even a word that looks like a command or an option.
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      const CLI::Option* option = at->get_option_no_throw(a);
      // An option's value in the next argument is passed over, or the folder in `--data-dir jobs`
      // would be taken for the command. With "=" the value is part of the same argument.
      if (option && option->get_type_size_max() > 0 && a.find('=') == std::string::npos) ++i;
      continue;
    }
    // A command without subcommands takes the remaining words as operands, such as video files.
    // The filter that accepts everything asks for the declared subcommands; the call without a
    // filter returns those that were parsed.
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
    const CLI::App* sub = find_subcommand(*at, a);
    if (!sub) return {at, a};
    at = sub;
  }
  return {at, std::nullopt};
}

// What CLI11 found wrong, in this program's words; usage errors exit with 2.
int usage_error(const CLI::App& app, const std::vector<std::string>& args, const CLI::ParseError& e) {
  // A misspelled command word is reported before anything else, whatever CLI11 stopped at, because
  // its complaint may only follow from that word.
  CommandWords words = follow_command_words(app, args);
  if (words.unknown) return unknown_command(*words.command, *words.unknown);
  const std::vector<std::string> names = subcommand_names(*words.command);
  // CLI11 says "A subcommand is required" when the command words stop short.
  const bool stopped_short = std::string_view(e.what()).find("subcommand") != std::string_view::npos;
  // `movelta-cli runtime` ends here with "`runtime` needs a command: status, install, stop or
  // add-body-model". The last test makes sure that CLI11 entered no subcommand below this one.
  if (stopped_short && !names.empty() && words.command->get_subcommands().empty()) {
    const std::string needs =
        words.command->get_parent() ? "`" + words.command->get_name() + "` needs a command: " : "a command is required: ";
    print_error(needs + names_text(names, " or ") + " (see `" + command_path(*words.command) + " --help`)");
    return kExitUsage;
  }
  // Other errors, such as a missing operand or an unknown option, keep CLI11's wording and point
  // to the help of the deepest command reached.
  print_error(std::string(e.what()) + " (see `" + command_path(*words.command) + " --help`)");
  return kExitUsage;
}

// `movelta-cli help [COMMAND...]`.
int run_help(const CLI::App& app, const std::vector<std::string>& words) {
  // With no words the loop does not run, and the help of the whole program is printed.
  const CLI::App* at = &app;
  for (const auto& w : words) {
    const CLI::App* sub = find_subcommand(*at, w);
    if (!sub) {
      // `help process x` ends here: process has no subcommands, so there is no name to suggest and
      // no list to give.
      if (subcommand_names(*at).empty()) {
        print_error("`" + command_path(*at) + "` has no command `" + w + "`");
        return kExitUsage;
      }
      return unknown_command(*at, w);
    }
    at = sub;
  }
  std::cout << help_text(*at, help_width());
  return kExitOk;
}

// -q and -v, for the commands that follow something long.
void add_verbosity(CLI::App& command, CommonOptions& options, const char* verbose_help) {
  // The callbacks hold `options` by reference and run during the parse, so the structure must live
  // until then. `quiet` is kept so that --verbose can exclude it: giving both is a parse error and
  // ends in usage_error.
  auto* quiet = command.add_flag_callback(
      "-q,--quiet", [&options] { options.verbosity = Verbosity::Quiet; }, "print only the outcomes: one line each");
  command.add_flag_callback("-v,--verbose", [&options] { options.verbosity = Verbosity::Verbose; }, verbose_help)
      ->excludes(quiet);
}

// Declares the tree with each option bound to a local variable, parses, fills in the data folders
// from the outer levels, then runs the one command that was given. The locals must stay in scope
// to the end, because the tree writes into them and the commands read them.
int main(int argc, char** argv) {
  CLI::App app{"turn videos of a person into animated 3D body models with the local ComfyUI runtime, or with "
               "ComfyUI servers elsewhere.",
               std::string(kProgramName)};
  app.set_help_flag("-h,--help", "print this help");
  // Exactly one command, which the choice of a command at the end relies on.
  app.require_subcommand(1);
  // Users type global options first as often as after the command word.
  std::optional<fs::path> global_data_dir;
  // Kept in a variable of its own, not in a command's options, so that it stays known at which
  // level the folder was given.
  add_data_dir(app, global_data_dir);
  app.set_version_flag("-V,--version", version_line(), "print the version, with comfy-cli's and ComfyUI's");
  examples(app, {"movelta-cli runtime install", "movelta-cli process walk.mp4 run.mov",
                 "movelta-cli jobs list", "movelta-cli help process"});

  ProcessOptions process;
  CLI::App* process_cmd = app.add_subcommand(
      "process", "process videos, one job after another (one per server at a time on several), and follow them");
  add_common(*process_cmd, process.common,
             "print every progress event, then every finished job, as one JSON object per line");
  add_verbosity(*process_cmd, process.common, "also print every message of every job as it comes");
  // capture_default_str takes the value process.engine has at this point as the default that help
  // shows, so it must be set before this call. type_name only names the accepted words for help
  // and completions; it does not check them.
  process_cmd->add_option("--engine", process.engine, "engine to run")
      ->type_name("gvhmr|sam3dbody")
      ->capture_default_str();
  process_cmd->add_flag("--keep-server", process.keep_server,
                        "leave the ComfyUI server running after the batch");
  process_cmd->add_option("--export", process.exports,
                          "also write each completed job's body in these formats beside its mesh.glb")
      ->delimiter(',')
      ->type_name("fbx,bvh");
  // Each --server takes one URL, so that the videos after it stay videos.
  process_cmd->add_option("--server", process.servers,
                          "run the jobs on the ComfyUI server at this URL (such as an SSH tunnel's "
                          "http://127.0.0.1:9188) instead of the local one; given again, on each of these servers, "
                          "one job per server at a time; MOVELTA_COMFY_URL gives a default (one server)")
      ->type_name("URL")
      ->allow_extra_args(false);
  process_cmd->add_option("VIDEO", process.videos, "video files (mp4, mov or m4v)")->required()->type_name("FILE");
  examples(*process_cmd, {"movelta-cli process walk.mp4 run.mov jump.m4v",
                          "movelta-cli process --engine sam3dbody --export fbx,bvh dance.mov",
                          "movelta-cli process --server http://127.0.0.1:9188 --engine sam3dbody *.mp4",
                          "movelta-cli process --json walk.mp4 | jq -c 'select(.artifacts)'"});

  // Export works on the files it is given and uses no data folder, so it has no --data-dir and no
  // place in the loops after the parse.
  ExportOptions export_options;
  CLI::App* export_cmd = app.add_subcommand(
      "export", "write a result's animated body as GLB, FBX (through Blender) or BVH (skeleton motion only)");
  export_cmd->add_option("GLB", export_options.glb, "the result's mesh.glb")->required()->type_name("FILE");
  export_cmd->add_option("--format", export_options.format, "the format to write (default: from the output's extension)")
      ->type_name("glb|fbx|bvh");
  export_cmd->add_option("-o,--output", export_options.out, "the file to write, or - for stdout")
      ->required()
      ->type_name("FILE");
  export_cmd->add_flag("-f,--force", export_options.force, "replace the output file if it exists");
  export_cmd->add_flag("--json", export_options.json, "print the file written and its format as one JSON object");
  examples(*export_cmd, {"movelta-cli export jobs/job_1765862400000/mesh.glb -o walk.fbx",
                         "movelta-cli export mesh.glb --format bvh -o - | gzip > walk.bvh.gz"});

  CLI::App* runtime_cmd = app.add_subcommand("runtime", "the local ComfyUI runtime: its status, its installation "
                                                        "and GVHMR's body model");
  runtime_cmd->require_subcommand(1);
  std::optional<fs::path> runtime_data_dir;
  // The middle of three places for the option: before `runtime`, after it, or after the
  // subcommand. The loop after the parse picks between them.
  add_data_dir(*runtime_cmd, runtime_data_dir);
  CommonOptions status_options;
  CLI::App* status_cmd = runtime_cmd->add_subcommand(
      "status", "say what is installed, the device, the server and the body model");
  add_common(*status_cmd, status_options, "print the runtime status record as one JSON object");
  CommonOptions install_options;
  CLI::App* install_cmd = runtime_cmd->add_subcommand(
      "install", "install whatever the runtime still lacks (several GB the first time), then say its status");
  add_common(*install_cmd, install_options,
             "print every progress report, then the status record, as one JSON object per line");
  CommonOptions stop_options;
  CLI::App* stop_cmd = runtime_cmd->add_subcommand(
      "stop", "stop the local ComfyUI server, if Movelta launched it and no job runs on it");
  // stop has no JSON output, so it gets the data folder option alone instead of add_common.
  add_data_dir(*stop_cmd, stop_options.data_dir);
  add_verbosity(*install_cmd, install_options, "also print what the tools of the installation print (uv, git, curl, comfy-cli)");

  CommonOptions body_options;
  std::vector<fs::path> body_files;
  CLI::App* body_cmd = runtime_cmd->add_subcommand(
      "add-body-model",
      "add GVHMR's SMPL-X body model from the files or the archive you downloaded from its authors "
      "(https://smpl-x.is.tue.mpg.de, free after registration)");
  add_common(*body_cmd, body_options, "print what was added and what is still missing as one JSON object");
  body_cmd->add_option("FILE", body_files, "SMPLX_*.npz files, or the SMPL-X v1.1 archive (.zip)")
      ->required()
      ->type_name("FILE");
  examples(*runtime_cmd, {"movelta-cli runtime status", "movelta-cli runtime install",
                          "movelta-cli runtime add-body-model ~/Downloads/models_smplx_v1_1.zip",
                          "movelta-cli runtime stop"});

  CLI::App* jobs_cmd = app.add_subcommand("jobs", "the jobs kept in the data folder, newest first");
  jobs_cmd->require_subcommand(1);
  std::optional<fs::path> jobs_data_dir;
  // Works as for `runtime`: a fallback for the subcommands of `jobs` that were given no folder of
  // their own.
  add_data_dir(*jobs_cmd, jobs_data_dir);
  CommonOptions list_options;
  CLI::App* list_cmd = jobs_cmd->add_subcommand("list", "list every job: its id, engine, status, start and video");
  add_common(*list_cmd, list_options, "print each job as one JSON object per line");
  CommonOptions show_options;
  std::string show_id;
  CLI::App* show_cmd = jobs_cmd->add_subcommand(
      "show", "print one job: its video, status, times and every file of its folder");
  add_common(*show_cmd, show_options, "print the job as one JSON object");
  show_cmd->add_option("ID", show_id, "the job's id, as `jobs list` prints it")->required();
  CommonOptions rm_options;
  std::string rm_id;
  CLI::App* rm_cmd = jobs_cmd->add_subcommand("rm", "delete a job that has ended, with every file in its folder");
  add_common(*rm_cmd, rm_options, "print the deleted job's id as one JSON object");
  rm_cmd->add_option("ID", rm_id, "the job's id, as `jobs list` prints it")->required();
  CommonOptions cancel_options;
  std::vector<std::string> cancel_ids;
  CLI::App* cancel_cmd = jobs_cmd->add_subcommand(
      "cancel", "cancel queued or running jobs, of any batch or Movelta window on this data folder, "
                "and wait up to 10 s for them to end");
  add_data_dir(*cancel_cmd, cancel_options.data_dir);
  cancel_cmd->add_option("ID", cancel_ids, "the jobs' ids, as `jobs list` prints them")->required();
  examples(*jobs_cmd, {"movelta-cli jobs list", "movelta-cli jobs show job_1765862400000",
                       "movelta-cli jobs rm job_1765862400000",
                       "movelta-cli jobs cancel job_1765862400000"});

  std::vector<std::string> help_words;
  CLI::App* help_cmd = app.add_subcommand("help", "print the help of a command");
  // Not required, so a plain `help` is valid. The words form a path through the tree, as in `help
  // runtime install`, and run_help follows them.
  help_cmd->add_option("COMMAND", help_words, "the command's words")->type_name("COMMAND");
  examples(*help_cmd, {"movelta-cli help process", "movelta-cli help runtime install"});

  std::string shell;
  CLI::App* completions_cmd = app.add_subcommand("completions", "print the shell completion script of a shell");
  // The type name lists the shells for help and completions but does not restrict the value;
  // another word passes the parse and is refused when completion_script returns nothing.
  completions_cmd->add_option("SHELL", shell, "the shell")->required()->type_name(kCompletionShells);
  examples(*completions_cmd, {"source <(movelta-cli completions bash)",
                              "movelta-cli completions fish > ~/.config/fish/completions/movelta-cli.fish"});
  // The build writes the manual page with it; no user needs to see it.
  CLI::App* man_cmd = app.add_subcommand("man-page", "print the manual page (roff)")->group("");

  // Copied without the program's name, for follow_command_words to walk if the parse fails.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The requests for help and for the version are exceptions derived from ParseError, so their
  // handlers must come before the general one, or --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The help wanted is that of the deepest command entered: `runtime install --help` goes from
    // the program to runtime to install. Each level allows one subcommand, so the first is the
    // only one.
    const CLI::App* asked = &app;
    while (!asked->get_subcommands().empty()) asked = asked->get_subcommands().front();
    std::cout << help_text(*asked, help_width());
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    return usage_error(app, args, e);
  }

  // The option given closest to the command word wins.
  for (CommonOptions* o : {&process.common, &status_options, &install_options, &stop_options, &body_options}) {
    // `--data-dir a runtime --data-dir b status` uses b, and a folder given after status would win
    // over both. process can share this loop because only one top-level command is accepted: when
    // it runs, runtime_data_dir is empty and the program's own option applies.
    if (!o->data_dir) o->data_dir = runtime_data_dir ? runtime_data_dir : global_data_dir;
  }
  for (CommonOptions* o : {&list_options, &show_options, &rm_options, &cancel_options}) {
    if (!o->data_dir) o->data_dir = jobs_data_dir ? jobs_data_dir : global_data_dir;
  }
  // A command converts to true when it was parsed. `runtime` and `jobs` are not tested themselves,
  // because each requires a subcommand and those are tested instead.
  if (*process_cmd) return run_process(process);
  if (*export_cmd) return run_export(export_options);
  if (*status_cmd) return run_runtime_status(status_options);
  if (*install_cmd) return run_runtime_install(install_options);
  if (*stop_cmd) return run_runtime_stop(stop_options);
  if (*body_cmd) return run_runtime_add_body_models(body_options, body_files);
  if (*list_cmd) return run_jobs_list(list_options);
  if (*show_cmd) return run_jobs_show(show_options, show_id);
  if (*rm_cmd) return run_jobs_rm(rm_options, rm_id);
  if (*cancel_cmd) return run_jobs_cancel(cancel_options, cancel_ids);
  if (*help_cmd) return run_help(app, help_words);
  if (*completions_cmd) {
    auto script = completion_script(app, shell);
    // The script is made from the same tree that was just parsed, so a command or option added
    // above reaches the completions without a second list.
    if (!script) {
      print_error("no completions for the shell `" + shell + "`: the shells are bash, zsh and fish");
      return kExitUsage;
    }
    std::cout << *script;
    return kExitOk;
  }
  if (*man_cmd) {
    std::cout << man_page(app, version_line());
    return kExitOk;
  }
  // Each command needs its own line above. One declared without it would parse and then end here,
  // with the usage status and no message.
  return kExitUsage;
}

}  // namespace
}  // namespace movelta::cli

// The program's entry point has to be in the global namespace; the qualified name also reaches the
// function inside the unnamed namespace.
int main(int argc, char** argv) { return movelta::cli::main(argc, argv); }
