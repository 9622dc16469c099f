import { expect, it } from "vitest";
import { needsInstall, runtimeLabel } from "./runtime";
import type { RuntimeStatus } from "./types";

const status = (workspace_provisioned: boolean, server_running: boolean): RuntimeStatus => ({
  comfy_cli_installed: true,
  workspace_provisioned,
  server_running,
  server_url: server_running ? "http://127.0.0.1:8288" : null,
  comfy_cli_version: "1.19.0",
});

it.each<[RuntimeStatus | null, boolean, string]>([
  [null, false, "runtime idle"],
  [status(true, false), false, "runtime idle"],
  [status(false, false), true, "runtime missing"],
  [status(true, true), false, "runtime running"],
  [status(false, true), true, "runtime running"],
])("%j: needs install %s, header %s", (s, install, label) => {
  expect(needsInstall(s)).toBe(install);
  expect(runtimeLabel(s)).toBe(label);
});
