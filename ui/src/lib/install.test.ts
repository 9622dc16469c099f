import { expect, it } from "vitest";
import { installLine, planWords, sizeText, stepStates } from "./install";
import type { PlanWords } from "./install";
import type { BootstrapProgress, InstallPlan } from "./types";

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

const plan = (over: Partial<InstallPlan>): InstallPlan => ({
  data_dir: "/home/u/.config/Movelta",
  comfy_cli: true,
  workspace: true,
  node_packs: ["ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"],
  model_files: 5,
  model_bytes: 9_997_935_725,
  device: "cpu",
  ...over,
});

it.each<[string, InstallPlan, Omit<PlanWords, "folder">]>([
  ["a first run on the CPU", plan({}), {
    items: [
      "ComfyUI and PyTorch, with comfy-cli to run them",
      "Node packs: ComfyUI-MotionCapture (GVHMR, SAM 3D Body), ComfyUI-VideoHelperSuite (video)",
      "The models of both engines (5 files)",
    ],
    download: "About 10.0 GB of models, plus a few GB for ComfyUI and PyTorch · needs an internet connection",
    device: { label: "CPU", caveat: "jobs take much longer than on a GPU" },
  }],
  ["an install cut short in its downloads, on an NVIDIA GPU",
   plan({ comfy_cli: false, workspace: false, node_packs: [], model_files: 1, model_bytes: 2_709_332_301, device: "cuda" }), {
    items: ["The models of both engines (1 file)"],
    download: "About 2.7 GB of models · needs an internet connection",
    device: { label: "NVIDIA GPU", caveat: null },
  }],
  ["one pack missing, and one this page does not know",
   plan({ comfy_cli: false, workspace: false, node_packs: ["ComfyUI-Other"], model_files: 0, model_bytes: 0 }), {
    items: ["Node pack: ComfyUI-Other"],
    download: "A small download · needs an internet connection",
    device: { label: "CPU", caveat: "jobs take much longer than on a GPU" },
  }],
  ["a server elsewhere: comfy-cli alone, no device of this machine",
   plan({ workspace: false, node_packs: [], model_files: 0, model_bytes: 0, device: null }), {
    items: ["comfy-cli, through which Movelta drives ComfyUI"],
    download: "A small download · needs an internet connection",
    device: null,
  }],
])("the plan in words: %s", (_, given, words) => {
  expect(planWords(given)).toEqual({ ...words, folder: "/home/u/.config/Movelta" });
});
