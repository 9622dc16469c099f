// The library of jobs as the Recent list shows it: what a row says, which row
// is open, when the list is read again and how the keys move its selection.

import { engineLabel } from "./engines";
import { firstGlbPath, hasEnded } from "./job";
import type { CurrentJob } from "./job";
import type { LibraryEntry, ProgressEvent } from "./types";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** The video's file name; a job whose record lost it goes by its id. */
export function videoName(entry: LibraryEntry): string {
  return entry.video_path.split("/").pop() || entry.id;
}

const clock = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/**
 * When a job ran, in local time as seen at `now`: "today 14:05",
 * "yesterday 09:12", "3 Mar" within this year, "3 Mar 2025" before it.
 */
export function whenText(unixMs: number, now: number): string {
  const at = new Date(unixMs);
  const today = new Date(now);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(at, today)) return `today ${clock(at)}`;
  if (sameDay(at, yesterday)) return `yesterday ${clock(at)}`;
  const date = `${at.getDate()} ${MONTHS[at.getMonth()]}`;
  return at.getFullYear() === today.getFullYear() ? date : `${date} ${at.getFullYear()}`;
}

/** The full local date and time, "3 Mar 2026, 14:05". */
export function fullTime(unixMs: number): string {
  const at = new Date(unixMs);
  return `${at.getDate()} ${MONTHS[at.getMonth()]} ${at.getFullYear()}, ${clock(at)}`;
}

/** The row's time tooltip: when the job started, and ended if it has. */
export function whenTitle(entry: LibraryEntry): string {
  const started = "started " + fullTime(entry.created_at_unix_ms);
  return entry.ended_at_unix_ms === null ? started : `${started}, ended ${fullTime(entry.ended_at_unix_ms)}`;
}

export type RowStatus = "completed" | "failed" | "interrupted" | "cancelled" | "running" | "queued";

/** What a row says of its job's end, and why it failed or where it was cut short (its tooltip). */
export function rowStatus(entry: LibraryEntry): { status: RowStatus; reason: string | null } {
  switch (entry.status) {
    case "completed":
      return { status: "completed", reason: null };
    case "failed":
      return { status: "failed", reason: entry.message };
    case "interrupted":
      return { status: "interrupted", reason: entry.message };
    case "cancelled":
      return { status: "cancelled", reason: null };
    case "processing":
      return { status: "running", reason: null };
    case "queued":
      return { status: "queued", reason: null };
  }
}

/** What a screen reader says for a row. */
export function rowLabel(entry: LibraryEntry, now: number): string {
  const { status, reason } = rowStatus(entry);
  const parts = [videoName(entry), engineLabel(entry.engine), whenText(entry.created_at_unix_ms, now), status];
  return parts.join(", ") + (reason !== null && status === "failed" ? ": " + reason : "");
}

/** A queued or running job cannot be deleted. */
export function isLive(entry: LibraryEntry): boolean {
  return entry.status === "queued" || entry.status === "processing";
}

/** What "Show in folder" shows: the job's mesh, else the job's folder. */
export function revealTarget(entry: LibraryEntry, dataDir: string | null): string | null {
  return firstGlbPath(entry) ?? (dataDir === null ? null : `${dataDir}/jobs/${entry.id}`);
}

/** The list is read again when a job ends, and when one it does not hold yet reports. */
export function needsReload(entries: readonly LibraryEntry[], event: ProgressEvent): boolean {
  return hasEnded(event.status) || !entries.some((e) => e.id === event.job_id);
}

/** A running job's row follows its progress events. */
export function withProgress(entries: LibraryEntry[], event: ProgressEvent): LibraryEntry[] {
  return entries.map((e) =>
    e.id === event.job_id
      ? { ...e, status: event.status, stage: event.stage, progress: event.progress, message: event.message }
      : e,
  );
}

/** The row of what the screen shows: the job whose mesh is in the viewer, else the job in the panel. */
export function openJobId(entries: readonly LibraryEntry[], glbPath: string | null, current: CurrentJob | null): string | null {
  if (glbPath !== null) {
    const shown = entries.find((e) => firstGlbPath(e) === glbPath);
    if (shown !== undefined) return shown.id;
  }
  return current?.id || null;
}

/**
 * The job whose picture is still to be made once the viewer shows the mesh
 * at `glbPath`: a completed job of the list without one, or the screen's
 * job that has just completed and that the list does not hold as such yet.
 */
export function thumbnailJob(glbPath: string, entries: readonly LibraryEntry[], current: CurrentJob | null): string | null {
  const entry = entries.find((e) => firstGlbPath(e) === glbPath);
  if (entry !== undefined) return entry.status === "completed" && entry.thumbnail === null ? entry.id : null;
  if (current !== null && current.id !== "" && current.status === "completed" && firstGlbPath(current) === glbPath) {
    return current.id;
  }
  return null;
}

/**
 * The row a key selects in a list of `count` rows (-1: none selected yet)
 * that shows `page` rows at a time, or null for a key that does not move
 * the selection.
 */
export function moveSelection(count: number, index: number, key: string, page = 1): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return index < 0 ? 0 : Math.min(index + 1, count - 1);
    case "ArrowUp":
      return index < 0 ? 0 : Math.max(index - 1, 0);
    case "PageDown":
      return index < 0 ? 0 : Math.min(index + page, count - 1);
    case "PageUp":
      return index < 0 ? 0 : Math.max(index - page, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/**
 * The rows a scrolled list of `count` rows, `pitch` pixels apart, draws when
 * `viewHeight` pixels of it show from `scrollTop` on: those in view and
 * `overscan` more on each side, as the range [start, end).
 */
export function rowsInView(
  count: number,
  pitch: number,
  scrollTop: number,
  viewHeight: number,
  overscan: number,
): { start: number; end: number } {
  const first = Math.floor(Math.max(0, scrollTop) / pitch);
  const last = Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / pitch);
  return { start: Math.min(count, Math.max(0, first - overscan)), end: Math.min(count, last + overscan) };
}

/**
 * Where a list of rows `pitch` pixels apart (each `height` high) scrolls so
 * that row `index` shows whole: where it is if it does, else the least move
 * that brings it in at the top or the bottom.
 */
export function scrollToRow(index: number, pitch: number, height: number, scrollTop: number, viewHeight: number): number {
  const top = index * pitch;
  if (top < scrollTop) return top;
  if (top + height > scrollTop + viewHeight) return Math.max(0, top + height - viewHeight);
  return scrollTop;
}

/**
 * Runs `load` one at a time. A call made while it runs is answered by one
 * more run after it, shared by every call made meanwhile: what the list
 * shows is never older than the last call. A failed run does not stop later ones.
 */
export function coalesce(load: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let next: Promise<void> | null = null;
  const run = (): Promise<void> => {
    if (running === null) {
      const current = load().finally(() => {
        running = null;
      });
      running = current;
      return current;
    }
    if (next === null) {
      const again = () => {
        next = null;
        return run();
      };
      next = running.then(again, again);
    }
    return next;
  };
  return run;
}
