// Exporting the body on screen: the formats offered, and what the export
// control says at each step. The shell asks where to save; the page only
// names the format to preselect and follows the progress events.

export type ExportFormat = "fbx" | "bvh" | "glb";

export interface ExportOption {
  format: ExportFormat;
  label: string;
  hint: string;
}

/** FBX first: it is what animation tools and game engines read. */
export const EXPORT_OPTIONS: readonly ExportOption[] = [
  { format: "fbx", label: "FBX", hint: "body and motion · Blender, Unity, Unreal, Mixamo" },
  { format: "bvh", label: "BVH", hint: "skeleton motion only · retargeting tools" },
  { format: "glb", label: "GLB", hint: "body and motion as shown here · glTF" },
];

export interface ExportProgress {
  fraction: number;
  message: string;
}

export type ExportState =
  | { kind: "idle" }
  | { kind: "choosing" }
  | { kind: "asking"; format: ExportFormat }
  | { kind: "running"; format: ExportFormat; fraction: number; message: string; cancelling: boolean }
  | { kind: "saved"; path: string }
  | { kind: "failed"; message: string };

export const EXPORT_CANCELLED = "export cancelled";

/** A progress event only ever moves the bar forward; it never revives a finished export. */
export function withProgress(state: ExportState, p: ExportProgress): ExportState {
  if (state.kind === "asking") {
    return { kind: "running", format: state.format, fraction: clamp(p.fraction), message: p.message, cancelling: false };
  }
  if (state.kind !== "running") return state;
  return { ...state, fraction: Math.max(state.fraction, clamp(p.fraction)), message: p.message || state.message };
}

/** What the export command's answer leaves on screen: null is a dismissed dialog. */
export function afterExport(result: { path: string | null } | { error: string }): ExportState {
  if ("error" in result) {
    return result.error === EXPORT_CANCELLED ? { kind: "idle" } : { kind: "failed", message: result.error };
  }
  return result.path === null ? { kind: "idle" } : { kind: "saved", path: result.path };
}

/** The status line under the button. */
export function exportStatusText(state: ExportState): string {
  switch (state.kind) {
    case "running": {
      const label = state.format.toUpperCase();
      if (state.cancelling) return `Cancelling the ${label} export…`;
      return `Exporting ${label} ${Math.round(state.fraction * 100)} %` + (state.message ? ` · ${state.message}` : "");
    }
    case "asking":
      return "Choose where to save…";
    case "saved":
      return "Saved " + state.path;
    case "failed":
      return state.message;
    default:
      return "";
  }
}

function clamp(x: number): number {
  return Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : 0;
}
