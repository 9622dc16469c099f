import { expect, it } from "vitest";
import { deviceLabel, headerState, needsInstall, runtimeLabel } from "./runtime";
import type { Device, RuntimeState, RuntimeStatus } from "./types";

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

const state = (name: RuntimeState["state"], remote: string | null = null): RuntimeState => ({
  state: name,
  job_id: name === "running" || name === "starting" ? "job_7" : null,
  remote,
});

it.each<[string, RuntimeState | null, RuntimeStatus | null, string, boolean]>([
  ["before any word, the status read at start", null, status(true, true), "runtime running", true],
  ["before any word, nothing known", null, null, "runtime idle", false],
  ["missing", state("missing"), status(false, false), "runtime missing", false],
  ["installing", state("installing"), status(false, false), "installing the runtime", false],
  ["idle", state("idle"), status(true, false), "runtime idle", false],
  ["starting the server for a job", state("starting"), status(true, false), "starting the server", false],
  ["running a job", state("running"), status(true, false), "running a job", true],
  ["running a job elsewhere", state("running", "http://127.0.0.1:9188"), remote("cuda 24 GB"), "running a job on 127.0.0.1:9188", true],
  ["the server up after a job", state("ready"), status(true, false), "server ready", true],
  ["a server elsewhere, idle", state("remote", "http://127.0.0.1:9188/"), remote("cpu"), "remote 127.0.0.1:9188", false],
])("header, %s: %s", (_, s, st, text, up) => {
  expect(headerState(s, st)).toEqual({ text, up });
});
