// The job the screen shows, and how progress events and replies change it.

import type { Engine, Job, JobStatus, ProgressEvent } from "./types";

/**
 * The screen's current job. A job adopted from a progress event alone carries
 * only the event's fields until `job_status` replies with the full record.
 */
export type CurrentJob = Pick<Job, "id" | "status" | "stage" | "progress" | "message"> &
  Partial<Omit<Job, "id" | "status" | "stage" | "progress" | "message">>;

/** The record shown between a submission and the core's reply: its id is still empty. */
export function localJob(videoPath: string, engine: Engine): CurrentJob {
  return {
    id: "",
    video_path: videoPath,
    engine,
    status: "queued",
    stage: null,
    progress: 0,
    message: "queued",
    artifacts: [],
  };
}

/**
 * Folds one progress event into the current job. Returns null when the event
 * belongs to another job; while the id is still empty every event does.
 * The core never reports a stage or a bar that goes back, so the event's
 * figures are shown as they come.
 */
export function mergeProgress(current: CurrentJob | null, event: ProgressEvent): CurrentJob | null {
  if (current !== null && current.id !== event.job_id) return null;
  const merged: CurrentJob = {
    ...current,
    id: event.job_id,
    status: event.status,
    stage: event.stage,
    progress: event.progress,
    message: event.message,
    headline: event.headline,
    hint: event.hint,
    elapsed_seconds: event.elapsed_seconds,
    seconds_left: event.seconds_left,
    estimated: event.estimated,
  };
  return merged;
}

/** A job that never changes again: it completed, failed, was cancelled or was interrupted. */
export function hasEnded(status: JobStatus): boolean {
  return status === "completed" || status === "failed" || status === "cancelled" || status === "interrupted";
}

/**
 * The panel's heading for a job that has ended, from its status alone:
 * "Finished · 121 frames in 4 min 12 s" with what the core says it made,
 * "Cancelled", "Interrupted", "Failed".
 */
export function endTitle(job: CurrentJob): string {
  switch (job.status) {
    case "completed":
      return job.message ? `Finished · ${job.message}` : "Finished";
    case "cancelled":
      return "Cancelled";
    case "interrupted":
      return "Interrupted";
    default:
      return "Failed";
  }
}

/** A finished run is fetched once more to learn its artifacts. */
export function needsJobStatus(event: ProgressEvent): boolean {
  return event.status === "completed" || event.status === "failed";
}

export function firstGlbPath(job: CurrentJob): string | null {
  return job.artifacts?.find((a) => a.kind === "glb")?.path ?? null;
}

export function isBusy(job: CurrentJob | null): boolean {
  return job !== null && (job.status === "queued" || job.status === "processing");
}

export function isFinished(job: CurrentJob | null): boolean {
  return job !== null && job.status === "completed";
}
