import type { Device, RuntimeStatus } from "./types";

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

const DEVICES: Record<Device, { label: string; title: string }> = {
  cpu: { label: "CPU", title: "ComfyUI runs on the CPU: jobs take much longer than on a GPU" },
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
  if (device == null || !Object.hasOwn(DEVICES, device)) return null;
  return DEVICES[device as Device];
}
