import type { RuntimeStatus } from "./types";

export function needsInstall(status: RuntimeStatus | null): boolean {
  return status !== null && !status.workspace_provisioned;
}

/** The header's runtime text; the running dot is drawn separately. */
export function runtimeLabel(status: RuntimeStatus | null): string {
  if (status?.server_running) return "runtime running";
  if (needsInstall(status)) return "runtime missing";
  return "runtime idle";
}
