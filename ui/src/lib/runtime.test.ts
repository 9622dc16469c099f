import { expect, it } from "vitest";
import { deviceLabel, needsInstall, runtimeLabel } from "./runtime";
import type { Device, RuntimeStatus } from "./types";

const status = (
  workspace_provisioned: boolean,
  server_running: boolean,
  device: Device | null = null,
): RuntimeStatus => ({
  comfy_cli_installed: true,
  workspace_provisioned,
  server_running,
  server_url: server_running ? "http://127.0.0.1:8288" : null,
  comfy_cli_version: "1.19.0",
  device,
  remote: null,
});

const remote = (device: string | null, comfy_cli_installed = true): RuntimeStatus => ({
  comfy_cli_installed,
  workspace_provisioned: false,
  server_running: device !== null,
  server_url: device !== null ? "http://127.0.0.1:9188" : null,
  comfy_cli_version: "1.19.0",
  device,
  remote: "http://127.0.0.1:9188",
});

it.each<[RuntimeStatus | null, boolean, string]>([
  [null, false, "runtime idle"],
  [status(true, false), false, "runtime idle"],
  [status(false, false), true, "runtime missing"],
  [status(true, true), false, "runtime running"],
  [status(false, true), true, "runtime running"],
  [remote("cuda 24 GB"), false, "remote 127.0.0.1:9188"],
  [remote(null), false, "remote 127.0.0.1:9188"],
  [remote("cpu", false), true, "remote 127.0.0.1:9188"],
])("%j: needs install %s, header %s", (s, install, label) => {
  expect(needsInstall(s)).toBe(install);
  expect(runtimeLabel(s)).toBe(label);
});

it.each<[string, string | null, RuntimeStatus | null, RegExp | null]>([
  ["no status yet", null, null, null],
  ["not installed", null, status(false, false, null), null],
  ["cpu", "CPU", status(true, false, "cpu"), /CPU: jobs take much longer than on a GPU/],
  ["cuda", "NVIDIA GPU", status(true, true, "cuda"), /NVIDIA GPU \(CUDA\)/],
  ["rocm", "AMD GPU", status(true, false, "rocm"), /AMD GPU \(ROCm\)/],
  ["mps", "Apple GPU", status(true, false, "mps"), /Apple GPU/],
  ["a device this page does not know", null, status(true, false, "tpu" as Device), null],
  ["a remote server", "cuda 24 GB", remote("cuda 24 GB"), /server at http:\/\/127\.0\.0\.1:9188 computes on cuda 24 GB/],
  ["a remote CPU server", "cpu", remote("cpu"), /computes on cpu/],
  ["a remote server not answering", "not answering", remote(null), /does not answer/],
])("device of %s: %s", (_, label, s, title) => {
  const shown = deviceLabel(s);
  expect(shown?.label ?? null).toBe(label);
  if (title === null) expect(shown).toBeNull();
  else expect(shown?.title).toMatch(title);
});
