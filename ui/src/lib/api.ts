// The bridge to the native shell. Commands go out as POST requests to
// "/ipc/<command>"; events and window drag-and-drop come in through two
// functions the shell calls on `window`. Components use only this module.

import type {
  AddedBodyModels,
  AppInfo,
  BodyModels,
  Engine,
  InstallPlan,
  Job,
  JobVideo,
  LibraryEntry,
  RuntimeState,
  RuntimeStatus,
  SettingsChange,
  SettingsRecord,
} from "./types";

export type EventChannel = "job://progress" | "runtime://bootstrap" | "runtime://state" | "export://progress";
export type DragKind = "enter" | "over" | "leave" | "drop";
export type DragHandler = (kind: DragKind, paths: string[]) => void;
type EventHandler = (payload: unknown) => void;

declare global {
  interface Window {
    __movelta_event?: (channel: string, payload: unknown) => void;
    __movelta_drag?: (kind: DragKind, paths: string[]) => void;
  }
}

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const res = await fetch("/ipc/" + command, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  if (res.status !== 200) {
    throw await res.text();
  }
  const type = res.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/octet-stream")) {
    return (await res.arrayBuffer()) as T;
  }
  return (await res.json()) as T;
}

const eventHandlers = new Map<string, Set<EventHandler>>();
const dragHandlers = new Set<DragHandler>();

// One handler that throws must not keep the others from seeing the event.
function callEach<A extends unknown[]>(handlers: Iterable<(...a: A) => void>, ...args: A): void {
  for (const handler of [...handlers]) {
    try {
      handler(...args);
    } catch (err) {
      console.error(err);
    }
  }
}

if (typeof window !== "undefined") {
  window.__movelta_event = (channel, payload) => {
    const handlers = eventHandlers.get(channel);
    if (handlers) callEach(handlers, payload);
  };
  window.__movelta_drag = (kind, paths) => {
    callEach(dragHandlers, kind, Array.isArray(paths) ? paths : []);
  };
}

export function listen<T = unknown>(channel: EventChannel, handler: (payload: T) => void): () => void {
  let handlers = eventHandlers.get(channel);
  if (!handlers) {
    handlers = new Set();
    eventHandlers.set(channel, handlers);
  }
  const entry = handler as EventHandler;
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

export function onDragDrop(handler: DragHandler): () => void {
  dragHandlers.add(handler);
  return () => {
    dragHandlers.delete(handler);
  };
}

/** The text to show for a rejected call: command errors are plain strings. */
export function errorMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

/** One video or several, each queued in turn. */
/**
 * Puts text on the desktop's clipboard; false when nothing could. The
 * clipboard API needs a secure context, which the app's own scheme may not
 * count as: the page's copy command does the same from a click.
 */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try {
      return document.execCommand("copy");
    } finally {
      area.remove();
    }
  }
}

export function openVideoDialog(): Promise<string[] | null> {
  return invoke<string[] | null>("__shell_open_file", {
    title: "Choose videos",
    filters: [{ name: "Video", extensions: ["mp4", "mov", "m4v"] }],
    multiple: true,
  });
}

/** GVHMR's body model: the official SMPL-X archive or its .npz files, several at once. */
export function openBodyModelsDialog(): Promise<string[] | null> {
  return invoke<string[] | null>("__shell_open_file", {
    title: "Choose the SMPL-X body model",
    filters: [{ name: "Body models", extensions: ["npz", "zip"] }],
    multiple: true,
  });
}

export const appInfo = () => invoke<AppInfo>("app_info");
export const runtimeStatus = () => invoke<RuntimeStatus>("runtime_status");
export const runtimeInstall = () => invoke<RuntimeStatus>("runtime_install");
export const installPlan = () => invoke<InstallPlan>("install_plan");
/** A failure's text headed as a job's failure is: its headline, and its hint or null. */
export const failureHeadline = (message: string) =>
  invoke<{ headline: string; hint: string | null }>("failure_headline", { message });
/** What "runtime://state" last said. */
export const runtimeState = () => invoke<RuntimeState>("runtime_state");
export const submitJob = (videoPath: string, engine: Engine) =>
  invoke<string>("submit_job", { videoPath, engine });
export const jobStatus = (jobId: string) => invoke<Job | null>("job_status", { jobId });
export const cancelJob = (jobId: string) => invoke<null>("cancel_job", { jobId });
export const readArtifact = (path: string) => invoke<ArrayBuffer>("read_artifact", { path });
/** Where a <video> plays a job's source video from; fails when the file is gone. */
export const jobVideo = (jobId: string) => invoke<JobVideo>("job_video", { jobId });
export const bodyModels = () => invoke<BodyModels>("body_models");
export const addBodyModels = (paths: string[]) => invoke<AddedBodyModels>("add_body_models", { paths });
/** Asks where to save (the shell's dialog), then converts; null when the dialog is dismissed. */
export const exportArtifact = (path: string, format: string) =>
  invoke<string | null>("export_artifact", { path, format });
export const cancelExport = () => invoke<null>("cancel_export");
/** The library, newest first; with `limit`, only the newest that many. */
export const libraryList = (limit?: number) =>
  invoke<LibraryEntry[]>("library_list", limit === undefined ? {} : { limit });
export const libraryDelete = (jobId: string) => invoke<null>("library_delete", { jobId });
export const revealPath = (path: string) => invoke<null>("reveal_path", { path });
export const saveThumbnail = (jobId: string, png: Uint8Array) =>
  invoke<null>("save_thumbnail", { jobId, png: Array.from(png) });
export const settings = () => invoke<SettingsRecord>("settings");
/** Writes the values given and replies with the settings as they are now. */
export const saveSettings = (change: SettingsChange) => invoke<SettingsRecord>("save_settings", change);
/** A web page in the user's browser. */
export const openLink = (url: string) => invoke<null>("open_link", { url });
/** A desktop notification (nothing where the desktop shows none). */
export const notify = (title: string, body: string) => invoke<null>("notify", { title, body });
/** Whether the window is the one the user works in now. */
export const windowFocused = () => document.hasFocus();
export const debugSavePng = (bytes: number[], path: string) =>
  invoke<null>("debug_save_png", { bytes, path });
