/*
 * Works out what an install would have to do, without doing it. plan_install puts together the
 * answers of the provisioning checks, and to_json turns the plan into its wire form.
 */
#include "backend/provisioning/install_plan.h"

#include "backend/provisioning/bootstrap.h"
#include "backend/provisioning/manifest.h"

namespace movelta {

InstallPlan plan_install(const AppConfig& config) {
  InstallPlan plan;
  plan.data_dir = config.data_dir;
  plan.comfy_cli = !present_comfy_cli(config);
  // A server elsewhere has its own ComfyUI, node packs and models.
  if (config.remote_server) return plan;

  const std::vector<WorkspaceStep> steps = unfinished_workspace_steps(config);
  plan.workspace = !steps.empty();
  // The steps come in order, so a core to be installed can only be the first; the emptiness test
  // must precede front().
  plan.device = install_device(config, !steps.empty() && steps.front() == WorkspaceStep::Core);
  const fs::path repo = workspace_repo_dir(config.comfy_workspace);
  for (const auto& pack : missing_node_packs(repo / "custom_nodes")) plan.node_packs.push_back(pack.folder_name);
  for (const auto& asset : missing_model_assets(repo)) {
    // Counts and bytes cover the missing files only, so both add nothing when every model is
    // present.
    plan.model_files += 1;
    plan.model_bytes += asset.size;
  }
  return plan;
}

WireJson to_json(const InstallPlan& plan) {
  WireJson j = WireJson::object();
  j["data_dir"] = utf8_lossy(plan.data_dir.native());
  j["comfy_cli"] = plan.comfy_cli;
  j["workspace"] = plan.workspace;
  j["node_packs"] = plan.node_packs;
  j["model_files"] = plan.model_files;
  j["model_bytes"] = plan.model_bytes;
  // A plan without a device still writes the key, as null.
  j["device"] = plan.device ? WireJson(std::string(to_string(*plan.device))) : WireJson(nullptr);
  return j;
}

}  // namespace movelta
