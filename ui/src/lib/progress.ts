// How far a job is, in words a person reads: its stage, the step of the
// stages it is at, the percentage, the time it has taken and the time left.

import type { CurrentJob } from "./job";
import type { Stage } from "./types";

/** Every stage a job goes through, in their order. */
export const STAGES: readonly Stage[] = ["preparing", "detecting_person", "estimating_motion", "building_mesh", "finalizing"];

const STAGE_WORDS: Record<Stage, string> = {
  preparing: "Getting the video ready",
  detecting_person: "Finding the person",
  estimating_motion: "Recovering the motion",
  building_mesh: "Building the body",
  finalizing: "Saving the result",
};

/** "Recovering the motion"; a stage this page does not know reads as the core names it. */
export function stageWords(stage: Stage | string | null): string {
  if (stage === null) return "Starting";
  if (Object.hasOwn(STAGE_WORDS, stage)) return STAGE_WORDS[stage as Stage];
  const words = stage.replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** "step 3 of 5"; null for no stage, or one this page does not know. */
export function stepText(stage: Stage | string | null): string | null {
  const at = stage === null ? -1 : STAGES.indexOf(stage as Stage);
  return at < 0 ? null : `step ${at + 1} of ${STAGES.length}`;
}

/** "45%": the whole percent reached, 100% only once there. */
export function percentText(progress: number): string {
  const clamped = Math.min(1, Math.max(0, Number.isFinite(progress) ? progress : 0));
  return `${Math.floor(clamped * 100 + 1e-6)}%`;
}

/** "45 s", "4 min 02 s", "1 h 05 min": as the core writes a job's duration. */
export function durationText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole < 60) return `${whole} s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) return `${minutes} min ${String(whole % 60).padStart(2, "0")} s`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")} min`;
}

/** "about 3 min left", "less than a minute left", "about 1 h 20 min left". */
export function leftText(seconds: number): string {
  if (seconds < 45) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`;
}

/**
 * A running job's times at `now`, counted on from its last report (at
 * `reportedAt`): the time it has taken, and the time left, which the core
 * gives as of its report. Null where the core does not tell.
 */
export function jobTimes(
  job: CurrentJob,
  reportedAt: number,
  now: number,
): { elapsed: number | null; left: number | null } {
  const since = job.status === "processing" ? Math.max(0, now - reportedAt) / 1000 : 0;
  const elapsed = job.elapsed_seconds ?? null;
  const left = job.seconds_left ?? null;
  return {
    elapsed: elapsed === null ? null : elapsed + since,
    left: left === null || job.status !== "processing" ? null : Math.max(0, left - since),
  };
}

/** What the panel says of a running job. */
export interface ProgressLines {
  /** "Recovering the motion" */
  stage: string;
  /** "step 3 of 5 · 45%" */
  detail: string;
  /** "2 min 10 s elapsed · about 3 min left"; null when the core tells no time. */
  time: string | null;
  /** The time left is a guess from past runs. */
  estimated: boolean;
}

export function progressLines(job: CurrentJob, reportedAt: number, now: number): ProgressLines {
  const step = stepText(job.stage);
  const { elapsed, left } = jobTimes(job, reportedAt, now);
  const times = [elapsed === null ? null : `${durationText(elapsed)} elapsed`, left === null ? null : leftText(left)];
  const estimated = left !== null && job.estimated === true;
  if (estimated) times[1] += " (estimate)";
  const shown = times.filter((t) => t !== null);
  return {
    stage: stageWords(job.stage),
    detail: [step, percentText(job.progress)].filter((t) => t !== null).join(" · "),
    time: shown.length === 0 ? null : shown.join(" · "),
    estimated,
  };
}
