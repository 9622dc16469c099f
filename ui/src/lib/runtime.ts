import type { Device, RuntimeStatus } from "./types";

export function needsInstall(status: RuntimeStatus | null): boolean {
  return status !== null && !status.workspace_provisioned;
}

/** The header's runtime text; the running dot is drawn separately. */
export function runtimeLabel(status: RuntimeStatus | null): string {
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
 * for. Null before an install, and for a device this page does not know.
 */
export function deviceLabel(status: RuntimeStatus | null): { label: string; title: string } | null {
  const device = status?.device;
  if (device == null || !Object.hasOwn(DEVICES, device)) return null;
  return DEVICES[device];
}
