import type { Device, RuntimeState, RuntimeStatus } from "./types";

/** A remote server needs comfy-cli alone; the local runtime its whole workspace. */
export function needsInstall(status: RuntimeStatus | null): boolean {
  if (status?.remote) return !status.comfy_cli_installed;
  return status !== null && !status.workspace_provisioned;
}

/** "remote 127.0.0.1:9188" for a server reached by its URL. */
function remoteLabel(url: string): string {
  return "remote " + url.replace(/^http:\/\//, "").replace(/\/$/, "");
}

/** The header's runtime text; the running dot is drawn separately. */
export function runtimeLabel(status: RuntimeStatus | null): string {
  if (status?.remote) return remoteLabel(status.remote);
  if (status?.server_running) return "runtime running";
  if (needsInstall(status)) return "runtime missing";
  return "runtime idle";
}

/**
 * What the header says of the runtime, from its state as the shell last
 * told it, and whether the server is up (its dot); until the first word of
 * it, from the status read at start.
 */
export function headerState(state: RuntimeState | null, status: RuntimeStatus | null): { text: string; up: boolean } {
  if (state === null) return { text: runtimeLabel(status), up: status?.server_running === true && !status.remote };
  const where = state.remote === null ? "" : " on " + remoteLabel(state.remote).slice("remote ".length);
  switch (state.state) {
    case "missing":
      return { text: "runtime missing", up: false };
    case "installing":
      return { text: "installing the runtime", up: false };
    case "idle":
      return { text: "runtime idle", up: false };
    case "starting":
      return { text: "starting the server", up: false };
    case "running":
      return { text: "running a job" + where, up: true };
    case "ready":
      return { text: "server ready", up: true };
    case "remote":
      return { text: state.remote === null ? "remote" : remoteLabel(state.remote), up: false };
  }
}

/** What running on the CPU means for the user. */
export const CPU_CAVEAT = "jobs take much longer than on a GPU";

const DEVICES: Record<Device, { label: string; title: string }> = {
  cpu: { label: "CPU", title: `ComfyUI runs on the CPU: ${CPU_CAVEAT}` },
  cuda: { label: "NVIDIA GPU", title: "ComfyUI runs on an NVIDIA GPU (CUDA)" },
  rocm: { label: "AMD GPU", title: "ComfyUI runs on an AMD GPU (ROCm)" },
  mps: { label: "Apple GPU", title: "ComfyUI runs on the Apple GPU (Metal)" },
};

/**
 * The header's device text and its tooltip: what the runtime was installed
 * for, or what the remote server computes on. Null before an install, and
 * for a device this page does not know.
 */
export function deviceLabel(status: RuntimeStatus | null): { label: string; title: string } | null {
  const device = status?.device;
  if (status?.remote) {
    if (device == null) return { label: "not answering", title: `The ComfyUI server at ${status.remote} does not answer` };
    return { label: device, title: `The ComfyUI server at ${status.remote} computes on ${device}` };
  }
  return localDevice(device ?? null);
}

/** A device of this machine as the header names it; null for one this page does not know. */
export function localDevice(device: string | null): { label: string; title: string } | null {
  if (device === null || !Object.hasOwn(DEVICES, device)) return null;
  return DEVICES[device as Device];
}
