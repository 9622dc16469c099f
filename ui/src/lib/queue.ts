// This run's jobs, in the order they were submitted, as the Queue shows them:
// each with the key the screen knows it by (a submission has no id until the
// shell replies), whether a cancel is on its way, and when its last report
// came, which its clock counts on from.

import { hasEnded, isBusy, mergeProgress } from "./job";
import type { CurrentJob } from "./job";
import { percentText, stageWords } from "./progress";
import type { Job, ProgressEvent } from "./types";

export interface QueuedJob {
  key: string;
  job: CurrentJob;
  /** Cancel was asked for, and the job has not ended yet. */
  cancelling: boolean;
  /** When its last report arrived (ms since the epoch). */
  reportedAt: number;
}

export function queuedJob(key: string, job: CurrentJob, now: number): QueuedJob {
  return { key, job, cancelling: false, reportedAt: now };
}

export function findById(queue: readonly QueuedJob[], id: string): QueuedJob | undefined {
  return id === "" ? undefined : queue.find((q) => q.job.id === id);
}

/**
 * The submission `key` got its id. A job whose report came before the reply
 * was adopted under that id meanwhile: its reports are kept, in the
 * submission's place, with what the submission knew of the video.
 */
export function withId(queue: readonly QueuedJob[], key: string, id: string): QueuedJob[] {
  const adopted = queue.find((q) => q.key !== key && q.job.id === id);
  return queue
    .filter((q) => q !== adopted)
    .map((q) => {
      if (q.key !== key) return q;
      if (adopted === undefined) return { ...q, job: { ...q.job, id } };
      return { ...adopted, key, job: { ...q.job, ...adopted.job, video_path: q.job.video_path, engine: q.job.engine } };
    });
}

/** A report folded into its job; a job this screen did not submit joins at the end. */
export function withEvent(queue: readonly QueuedJob[], event: ProgressEvent, now: number): QueuedJob[] {
  const known = findById(queue, event.job_id);
  if (known === undefined) return [...queue, queuedJob(event.job_id, mergeProgress(null, event)!, now)];
  return queue.map((q) => (q === known ? settled({ ...q, job: mergeProgress(q.job, event)!, reportedAt: now }) : q));
}

/** The job's whole record, as `job_status` gave it, replaces what its reports said. */
export function withRecord(queue: readonly QueuedJob[], record: Job): QueuedJob[] {
  return queue.map((q) => (q.job.id === record.id ? settled({ ...q, job: record }) : q));
}

export function withCancelling(queue: readonly QueuedJob[], key: string, cancelling: boolean): QueuedJob[] {
  return queue.map((q) => (q.key === key ? { ...q, cancelling } : q));
}

export function without(queue: readonly QueuedJob[], key: string): QueuedJob[] {
  return queue.filter((q) => q.key !== key);
}

// A job that has ended is no longer being cancelled.
function settled(q: QueuedJob): QueuedJob {
  return q.cancelling && hasEnded(q.job.status) ? { ...q, cancelling: false } : q;
}

/** Where a queued job stands among those waiting: 1 for the next to start; null for any other. */
export function placeInLine(queue: readonly QueuedJob[], key: string): number | null {
  let place = 0;
  for (const q of queue) {
    if (q.job.status !== "queued") continue;
    place++;
    if (q.key === key) return place;
  }
  return null;
}

/** The job running now: the oldest being processed. */
export function runningJob(queue: readonly QueuedJob[]): QueuedJob | null {
  return queue.find((q) => q.job.status === "processing") ?? null;
}

/** Whether any job of the queue is waiting or running. */
export function hasLiveJob(queue: readonly QueuedJob[]): boolean {
  return queue.some((q) => isBusy(q.job));
}

/** "next in line", "2nd in line", ... */
export function placeText(place: number): string {
  if (place === 1) return "next in line";
  return `${ordinal(place)} in line`;
}

function ordinal(n: number): string {
  const tens = n % 100;
  if (tens >= 11 && tens <= 13) return `${n}th`;
  switch (n % 10) {
    case 1:
      return `${n}st`;
    case 2:
      return `${n}nd`;
    case 3:
      return `${n}rd`;
    default:
      return `${n}th`;
  }
}

/** What a row of the queue shows its job as. */
export type RowState = "queued" | "running" | "cancelling" | "completed" | "failed" | "cancelled" | "interrupted";

export function rowState(q: QueuedJob): RowState {
  if (q.cancelling) return "cancelling";
  return q.job.status === "processing" ? "running" : q.job.status;
}

/** The row's bar: how far the job went (a job waiting has not started). */
export function rowBar(q: QueuedJob): number {
  return q.job.status === "completed" ? 1 : q.job.progress;
}

/** The row's state in words: "Queued · next in line", "Recovering the motion · 45%", "Finished", ... */
export function rowText(queue: readonly QueuedJob[], q: QueuedJob): string {
  switch (rowState(q)) {
    case "queued": {
      const place = placeInLine(queue, q.key);
      return place === null ? "Queued" : `Queued · ${placeText(place)}`;
    }
    case "running":
      return `${stageWords(q.job.stage)} · ${percentText(q.job.progress)}`;
    case "cancelling":
      return "Cancelling…";
    case "completed":
      return "Finished";
    case "failed":
      return "Failed";
    case "cancelled":
      return "Cancelled";
    case "interrupted":
      return "Interrupted";
  }
}

/**
 * The rows in the order the Queue shows them: the job running, then those
 * waiting in the order they will start, then those that have ended, the
 * latest submitted first.
 */
export function shownOrder(queue: readonly QueuedJob[]): QueuedJob[] {
  const rank = (q: QueuedJob) => (q.job.status === "processing" ? 0 : q.job.status === "queued" ? 1 : 2);
  const order = new Map(queue.map((q, i) => [q, i]));
  return [...queue].sort((a, b) => {
    const byRank = rank(a) - rank(b);
    if (byRank !== 0) return byRank;
    const ai = order.get(a)!, bi = order.get(b)!;
    return rank(a) === 2 ? bi - ai : ai - bi;
  });
}

/** The window's title: how far the running job is, "45% · walk.mp4 — Movelta"; else the app's name. */
export function windowTitle(queue: readonly QueuedJob[]): string {
  const running = runningJob(queue);
  if (running === null) return "Movelta";
  const name = running.job.video_path?.split("/").pop() || running.job.id;
  return `${percentText(running.job.progress)} · ${name} — Movelta`;
}
