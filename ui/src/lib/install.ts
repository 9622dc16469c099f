// The runtime install as a person follows it: its steps in plain words,
// which one it is at, and the download's figures ("Downloading the SAM 3D
// Body model (2 of 5) · 1.2 of 10.0 GB · about 3 min left").

import { leftText } from "./progress";
import { CPU_CAVEAT, localDevice } from "./runtime";
import type { BootstrapProgress, BootstrapStep, InstallPlan } from "./types";

/** Each step as the list names it, and as it is said while it runs. */
export const INSTALL_STEPS: readonly { step: BootstrapStep; words: string; doing: string }[] = [
  { step: "comfy_cli", words: "comfy-cli, which runs ComfyUI", doing: "Installing comfy-cli" },
  { step: "workspace", words: "ComfyUI and torch (a few GB)", doing: "Installing ComfyUI and torch" },
  { step: "node_packs", words: "The motion-capture nodes", doing: "Adding the motion-capture nodes" },
  { step: "models", words: "The models", doing: "Downloading the models" },
];

// The model files the install downloads, by the name its reports give them.
const MODELS: Record<string, string> = {
  "sam3.1_multiplex_fp16.safetensors": "the SAM 3 person tracker",
  "sam_3d_body_dinov3_bf16.safetensors": "the SAM 3D Body model",
  "gvhmr.safetensors": "the GVHMR model",
  "vitpose.safetensors": "the ViTPose pose model",
  "hmr2.safetensors": "the HMR 2 body model",
};

/** Where each step stands while the install is at `current`. */
export function stepStates(current: BootstrapStep): ("done" | "now" | "next")[] {
  const at = INSTALL_STEPS.findIndex((s) => s.step === current);
  return INSTALL_STEPS.map((_, i) => (i < at ? "done" : i === at ? "now" : "next"));
}

// The unit a size is told in, and how many of it.
function unit(bytes: number): { per: number; name: string; digits: number } {
  if (bytes >= 1e9) return { per: 1e9, name: "GB", digits: 1 };
  if (bytes >= 1e6) return { per: 1e6, name: "MB", digits: 0 };
  if (bytes >= 1e3) return { per: 1e3, name: "kB", digits: 0 };
  return { per: 1, name: "bytes", digits: 0 };
}

/** "10.0 GB", "512 MB": sizes as the install's own reports write them. */
export function sizeText(bytes: number): string {
  const u = unit(Math.max(0, bytes));
  return `${(Math.max(0, bytes) / u.per).toFixed(u.digits)} ${u.name}`;
}

/** "1.2 of 10.0 GB": the first in the unit of the second. */
function partText(done: number, total: number): string {
  const u = unit(total);
  return `${(done / u.per).toFixed(u.digits)} of ${(total / u.per).toFixed(u.digits)} ${u.name}`;
}

/**
 * The line under the steps: what the install does now, in words, with the
 * download's bytes and the time left where the report has them.
 */
export function installLine(progress: BootstrapProgress): string {
  const downloading = /^downloading (\S+) \((\d+)\/(\d+)\)$/.exec(progress.message);
  const doing = downloading
    ? `Downloading ${MODELS[downloading[1]] ?? downloading[1]} (${downloading[2]} of ${downloading[3]})`
    : plainMessage(progress);
  const figures: string[] = [];
  const done = progress.bytes_done ?? null;
  const total = progress.bytes_total ?? null;
  if (total !== null && total > 0) figures.push(done === null || done === 0 ? sizeText(total) : partText(done, total));
  const left = progress.seconds_left ?? null;
  if (left !== null && done !== null && total !== null && done < total) figures.push(leftText(left));
  return [doing, ...figures].join(" · ");
}

function plainMessage(progress: BootstrapProgress): string {
  if (/^downloaded /.test(progress.message)) return "Models downloaded";
  return INSTALL_STEPS.find((s) => s.step === progress.step)?.doing ?? progress.message;
}

// The node packs the install adds, by their folder names, and what each is for.
const NODE_PACKS: Record<string, string> = {
  "ComfyUI-MotionCapture": "ComfyUI-MotionCapture (GVHMR, SAM 3D Body)",
  "ComfyUI-VideoHelperSuite": "ComfyUI-VideoHelperSuite (video)",
};

/** What the first-run screen says before the install, in plain words. */
export interface PlanWords {
  /** What is installed, a line each. */
  items: string[];
  /** How much it downloads, and that it needs the network. */
  download: string;
  /** Where it all goes. */
  folder: string;
  /** The device found, as the header names it, and what it means; null with a server elsewhere. */
  device: { label: string; caveat: string | null } | null;
}

/** The plan of an install as the first-run screen tells it. */
export function planWords(plan: InstallPlan): PlanWords {
  const items: string[] = [];
  if (plan.workspace) items.push(plan.comfy_cli ? "ComfyUI and PyTorch, with comfy-cli to run them" : "ComfyUI and PyTorch");
  else if (plan.comfy_cli) items.push("comfy-cli, through which Movelta drives ComfyUI");
  if (plan.node_packs.length > 0) {
    const packs = plan.node_packs.map((name) => NODE_PACKS[name] ?? name).join(", ");
    items.push(`${plan.node_packs.length === 1 ? "Node pack" : "Node packs"}: ${packs}`);
  }
  if (plan.model_files > 0) {
    items.push(`The models of both engines (${plan.model_files} ${plan.model_files === 1 ? "file" : "files"})`);
  }

  const parts: string[] = [];
  if (plan.model_bytes > 0) parts.push(`about ${sizeText(plan.model_bytes)} of models`);
  if (plan.workspace) parts.push("a few GB for ComfyUI and PyTorch");
  const amount = parts.length > 0 ? parts.join(", plus ") : "a small download";
  const download = `${amount[0].toUpperCase()}${amount.slice(1)} · needs an internet connection`;

  const found = plan.device === null ? null : localDevice(plan.device);
  const device = found === null ? null : { label: found.label, caveat: plan.device === "cpu" ? CPU_CAVEAT : null };
  return { items, download, folder: plan.data_dir, device };
}
