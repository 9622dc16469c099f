import { expect, it } from "vitest";
import { installLine, sizeText, stepStates } from "./install";
import type { BootstrapProgress } from "./types";

const report = (over: Partial<BootstrapProgress>): BootstrapProgress => ({
  step: "models",
  message: "",
  fraction: 0.75,
  bytes_done: null,
  bytes_total: null,
  bytes_per_second: null,
  seconds_left: null,
  ...over,
});

it.each<[string, BootstrapProgress, string]>([
  ["comfy-cli", report({ step: "comfy_cli", message: "installing comfy-cli 1.19.0", fraction: 0 }), "Installing comfy-cli"],
  ["the workspace", report({ step: "workspace", message: "installing ComfyUI core (downloads a few GB, one time)" }),
   "Installing ComfyUI and torch"],
  ["the packs", report({ step: "node_packs", message: "installing node packs: A, B" }), "Adding the motion-capture nodes"],
  ["what is to download", report({ message: "about 10.0 GB to download (5 files)", bytes_done: 0, bytes_total: 10.04e9 }),
   "Downloading the models · 10.0 GB"],
  ["a file starting, no rate yet", report({ message: "downloading sam_3d_body_dinov3_bf16.safetensors (2/5)",
    bytes_done: 1.2e9, bytes_total: 10.04e9 }), "Downloading the SAM 3D Body model (2 of 5) · 1.2 of 10.0 GB"],
  ["a file on its way", report({ message: "downloading sam_3d_body_dinov3_bf16.safetensors (2/5)",
    bytes_done: 1.24e9, bytes_total: 10.04e9, bytes_per_second: 5e7, seconds_left: 176 }),
   "Downloading the SAM 3D Body model (2 of 5) · 1.2 of 10.0 GB · about 3 min left"],
  ["a file this page does not know", report({ message: "downloading extra.pt (6/6)", bytes_done: 5e8, bytes_total: 9e8 }),
   "Downloading extra.pt (6 of 6) · 500 of 900 MB"],
  ["all of them", report({ message: "downloaded 5 files (10.0 GB)", fraction: 1, bytes_done: 10.04e9, bytes_total: 10.04e9,
    seconds_left: 0 }), "Models downloaded · 10.0 of 10.0 GB"],
  ["files as small as a test's", report({ message: "downloaded 5 files (230 bytes)", fraction: 1, bytes_done: 230, bytes_total: 230 }),
   "Models downloaded · 230 of 230 bytes"],
])("the line for %s: %s", (_, progress, line) => {
  expect(installLine(progress)).toBe(line);
});

it("marks the steps done, the one running and those to come", () => {
  expect(stepStates("node_packs")).toEqual(["done", "done", "now", "next"]);
  expect(stepStates("comfy_cli")).toEqual(["now", "next", "next", "next"]);
});

it.each<[number, string]>([
  [10_040_000_000, "10.0 GB"],
  [2_830_737_652, "2.8 GB"],
  [512_000_000, "512 MB"],
  [4_500, "5 kB"],
  [0, "0 bytes"],
])("%d bytes read %s", (bytes, text) => {
  expect(sizeText(bytes)).toBe(text);
});
