// Command-line parsing of movelta-cli; the commands live beside it.
#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "backend/provisioning/bootstrap.h"
#include "cli/cli.h"

namespace movelta::cli {

std::optional<AppConfig> load_config(const CommonOptions& options) {
  if (options.data_dir) {
    auto remote = remote_server_setting();
    if (!remote) {
      std::cerr << remote.error().to_string() << "\n";
      return std::nullopt;
    }
    AppConfig config = AppConfig::for_data_dir(fs::absolute(*options.data_dir));
    config.remote_server = std::move(*remote);
    if (Status used = use_settings(config); !used) {
      std::cerr << used.error().to_string() << "\n";
      return std::nullopt;
    }
    return config;
  }
  auto config = AppConfig::load();
  if (!config) {
    std::cerr << config.error().to_string() << "\n";
    return std::nullopt;
  }
  if (config->settings_problem) {
    std::cerr << *config->settings_problem << "\n";
    return std::nullopt;
  }
  return std::move(*config);
}

namespace {

void add_common(CLI::App& command, CommonOptions& options, const char* json_help) {
  command.add_option("--data-dir", options.data_dir,
                     "data directory to use instead of the per-user one")
      ->type_name("DIR");
  command.add_flag("--json", options.json, json_help);
}

// -q and -v, for the commands that follow something long.
void add_verbosity(CLI::App& command, CommonOptions& options, const char* verbose_help) {
  auto* quiet = command.add_flag_callback(
      "-q,--quiet", [&options] { options.verbosity = Verbosity::Quiet; }, "print only the outcomes: one line each");
  command.add_flag_callback("-v,--verbose", [&options] { options.verbosity = Verbosity::Verbose; }, verbose_help)
      ->excludes(quiet);
}

int main(int argc, char** argv) {
  CLI::App app{"Movelta from the command line: turn videos of a person into animated 3D body models "
               "with the local ComfyUI runtime.",
               "movelta-cli"};
  app.require_subcommand(1);
  // Users type global options first as often as after the command word.
  std::optional<fs::path> global_data_dir;
  app.add_option("--data-dir", global_data_dir, "data directory to use instead of the per-user one")
      ->type_name("DIR");
  app.set_version_flag("--version", std::string(MOVELTA_VERSION) + " (comfy-cli " + COMFY_CLI_VERSION + ")");

  ProcessOptions process;
  CLI::App* process_cmd = app.add_subcommand(
      "process", "process videos, one job after another (one per server at a time on several), and follow them");
  add_common(*process_cmd, process.common,
             "print every progress event, then every finished job, as one JSON object per line");
  add_verbosity(*process_cmd, process.common, "also print every message of every job as it comes");
  process_cmd->add_option("--engine", process.engine, "engine to run: gvhmr or sam3dbody")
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

  ExportOptions export_options;
  CLI::App* export_cmd = app.add_subcommand(
      "export", "write a result's animated body as GLB, FBX (through Blender) or BVH (skeleton motion only)");
  export_cmd->add_option("GLB", export_options.glb, "the result's mesh.glb")->required()->type_name("FILE");
  export_cmd->add_option("--format", export_options.format, "glb, fbx or bvh (default: from the output's extension)")
      ->type_name("glb|fbx|bvh");
  export_cmd->add_option("-o,--output", export_options.out, "the file to write")->required()->type_name("FILE");

  CLI::App* runtime_cmd = app.add_subcommand("runtime", "the local ComfyUI runtime");
  runtime_cmd->require_subcommand(1);
  std::optional<fs::path> runtime_data_dir;
  runtime_cmd->add_option("--data-dir", runtime_data_dir, "data directory to use instead of the per-user one")
      ->type_name("DIR");
  CommonOptions status_options;
  CLI::App* status_cmd = runtime_cmd->add_subcommand("status", "print the runtime status as JSON");
  status_cmd->add_option("--data-dir", status_options.data_dir, "data directory to use instead of the per-user one")
      ->type_name("DIR");
  CommonOptions install_options;
  CLI::App* install_cmd = runtime_cmd->add_subcommand(
      "install", "install whatever the runtime still lacks (several GB the first time), then print its status");
  add_common(*install_cmd, install_options, "print every progress report as one JSON object per line");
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

  CLI::App* jobs_cmd = app.add_subcommand("jobs", "the jobs kept in the data directory, newest first");
  jobs_cmd->require_subcommand(1);
  std::optional<fs::path> jobs_data_dir;
  jobs_cmd->add_option("--data-dir", jobs_data_dir, "data directory to use instead of the per-user one")
      ->type_name("DIR");
  CommonOptions list_options;
  CLI::App* list_cmd = jobs_cmd->add_subcommand("list", "list every job: its id, engine, status, start and video");
  add_common(*list_cmd, list_options, "print each job as one JSON object per line");
  CommonOptions show_options;
  std::string show_id;
  CLI::App* show_cmd = jobs_cmd->add_subcommand("show", "print one job: its video, status, times and files");
  add_common(*show_cmd, show_options, "print the job as one JSON object");
  show_cmd->add_option("ID", show_id, "the job's id, as `jobs list` prints it")->required();
  CommonOptions rm_options;
  std::string rm_id;
  CLI::App* rm_cmd = jobs_cmd->add_subcommand("rm", "delete a job that has ended, with every file in its folder");
  rm_cmd->add_option("--data-dir", rm_options.data_dir, "data directory to use instead of the per-user one")
      ->type_name("DIR");
  rm_cmd->add_option("ID", rm_id, "the job's id, as `jobs list` prints it")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == static_cast<int>(CLI::ExitCodes::Success) ? kExitOk : kExitUsage;
  }

  // The option given closest to the command word wins.
  for (CommonOptions* o : {&process.common, &status_options, &install_options, &body_options}) {
    if (!o->data_dir) o->data_dir = runtime_data_dir ? runtime_data_dir : global_data_dir;
  }
  for (CommonOptions* o : {&list_options, &show_options, &rm_options}) {
    if (!o->data_dir) o->data_dir = jobs_data_dir ? jobs_data_dir : global_data_dir;
  }
  if (*process_cmd) return run_process(process);
  if (*export_cmd) return run_export(export_options);
  if (*status_cmd) return run_runtime_status(status_options);
  if (*install_cmd) return run_runtime_install(install_options);
  if (*body_cmd) return run_runtime_add_body_models(body_options, body_files);
  if (*list_cmd) return run_jobs_list(list_options);
  if (*show_cmd) return run_jobs_show(show_options, show_id);
  if (*rm_cmd) return run_jobs_rm(rm_options, rm_id);
  return kExitUsage;
}

}  // namespace
}  // namespace movelta::cli

int main(int argc, char** argv) { return movelta::cli::main(argc, argv); }
