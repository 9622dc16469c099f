import { describe, expect, it } from "vitest";
import { endTitle, firstGlbPath, hasEnded, isBusy, isFinished, localJob, mergeProgress, needsJobStatus } from "./job";
import type { CurrentJob } from "./job";
import { progressEvent } from "./testEntries";
import type { JobStatus, ProgressEvent } from "./types";

function event(job_id: string, status: JobStatus = "processing"): ProgressEvent {
  return progressEvent(job_id, status, { stage: "estimating_motion", message: "estimating motion" });
}

const running: CurrentJob = {
  id: "job_1",
  video_path: "/v/walk.mp4",
  engine: "sam3dbody",
  status: "processing",
  stage: "preparing",
  progress: 0.05,
  message: "starting headless ComfyUI",
  artifacts: [],
  created_at_unix_ms: 1,
};

describe("mergeProgress", () => {
  it("ignores an event of another job", () => {
    expect(mergeProgress(running, event("job_2"))).toBeNull();
  });

  it("ignores every event while the submission has no id yet", () => {
    const pending = localJob("/v/walk.mp4", "gvhmr");
    for (const id of ["job_1", "job_2"]) expect(mergeProgress(pending, event(id, "completed"))).toBeNull();
  });

  it("copies the event over the current job and keeps the other fields", () => {
    expect(mergeProgress(running, event("job_1"))).toStrictEqual({
      ...running,
      status: "processing",
      stage: "estimating_motion",
      progress: 0.5,
      message: "estimating motion",
      headline: null,
      hint: null,
      elapsed_seconds: null,
      seconds_left: null,
      estimated: false,
    });
  });

  it("adopts the event's job when there is no current job", () => {
    expect(mergeProgress(null, event("job_9", "queued"))).toStrictEqual({
      id: "job_9",
      status: "queued",
      stage: "estimating_motion",
      progress: 0.5,
      message: "estimating motion",
      headline: null,
      hint: null,
      elapsed_seconds: null,
      seconds_left: null,
      estimated: false,
    });
  });

  it.each<[string, Partial<ProgressEvent>, Partial<CurrentJob>]>([
    ["takes the job's times from an event that tells them", { elapsed_seconds: 12.5, seconds_left: 180, estimated: true },
     { elapsed_seconds: 12.5, seconds_left: 180, estimated: true }],
    ["an unknown time left replaces the last one", { elapsed_seconds: 20, seconds_left: null, estimated: false },
     { elapsed_seconds: 20, seconds_left: null, estimated: false }],
    ["the times stop once the job has ended", { status: "completed", elapsed_seconds: 95.2, seconds_left: null, estimated: false },
     { status: "completed", elapsed_seconds: 95.2, seconds_left: null, estimated: false }],
  ])("%s", (_, times, shown) => {
    const timed: CurrentJob = { ...running, elapsed_seconds: 3, seconds_left: 60, estimated: false };
    expect(mergeProgress(timed, { ...event("job_1"), ...times })).toMatchObject(shown);
  });

  // The core reports a bar that never goes back; the page shows each value as it comes.
  it("shows the bar of each event of one job", () => {
    let job: CurrentJob = { ...running, progress: 0 };
    const bars = [0.05, 0.2, 0.2, 0.31, 0.6, 0.85];
    const shown = bars.map((progress) => (job = mergeProgress(job, { ...event("job_1"), progress })!).progress);
    expect(shown).toEqual(bars);
  });

  it("starts a new job from its own progress", () => {
    const ended: CurrentJob = { ...running, status: "completed", stage: "finalizing", progress: 1 };
    const early = progressEvent("job_2", "processing", { stage: "preparing", progress: 0.05, message: "starting headless ComfyUI" });
    // Another job's event does not touch the finished one.
    expect(mergeProgress(ended, early)).toBeNull();
    // Adopted from its first event, or submitted afresh, it shows its own value.
    expect(mergeProgress(null, early)?.progress).toBe(0.05);
    const submitted = { ...localJob("/v/next.mp4", "gvhmr"), id: "job_2" };
    expect(mergeProgress(submitted, early)?.progress).toBe(0.05);
  });

  it.each<[JobStatus, boolean]>([
    ["queued", false],
    ["processing", false],
    ["completed", true],
    ["failed", true],
    ["cancelled", false],
    ["interrupted", false],
  ])("a %s event fetches the job again: %s", (status, fetch) => {
    expect(needsJobStatus(event("job_1", status))).toBe(fetch);
  });
});

describe("screen job helpers", () => {
  it("builds the record shown before the core replies", () => {
    expect(localJob("/v/a b.mov", "sam3dbody")).toEqual({
      id: "",
      video_path: "/v/a b.mov",
      engine: "sam3dbody",
      status: "queued",
      stage: null,
      progress: 0,
      message: "queued",
      artifacts: [],
    });
  });

  it.each<[JobStatus, boolean, boolean]>([
    ["queued", true, false],
    ["processing", true, false],
    ["completed", false, true],
    ["failed", false, false],
    ["cancelled", false, false],
    ["interrupted", false, false],
  ])("%s: busy %s, finished %s", (status, busy, finished) => {
    const job = { ...running, status };
    expect([isBusy(job), isFinished(job)]).toEqual([busy, finished]);
  });

  it.each<[JobStatus, boolean]>([
    ["queued", false],
    ["processing", false],
    ["completed", true],
    ["failed", true],
    ["cancelled", true],
    ["interrupted", true],
  ])("a %s job has ended: %s", (status, ended) => {
    expect(hasEnded(status)).toBe(ended);
  });

  it.each<[JobStatus, string, string]>([
    ["completed", "121 frames in 4 min 12 s", "Finished · 121 frames in 4 min 12 s"],
    ["completed", "", "Finished"],
    ["failed", "CUDA out of memory", "Failed"],
    ["cancelled", "cancelled while estimating motion", "Cancelled"],
    ["interrupted", "interrupted while preparing: Movelta was quit before the job ended", "Interrupted"],
    // The status tells, whatever the message starts with.
    ["failed", "interrupted: the text of an old failure", "Failed"],
  ])("a %s job saying %j is headed %s", (status, message, title) => {
    expect(endTitle({ ...running, status, message })).toBe(title);
  });

  it("has neither state without a job", () => {
    expect([isBusy(null), isFinished(null)]).toEqual([false, false]);
  });

  it("takes the first glb artifact", () => {
    const job: CurrentJob = {
      ...running,
      artifacts: [
        { kind: "smpl_params_npz", path: "/d/jobs/job_1/smpl_params.npz" },
        { kind: "glb", path: "/d/jobs/job_1/mesh.glb" },
        { kind: "glb", path: "/d/jobs/job_1/other.glb" },
      ],
    };
    expect(firstGlbPath(job)).toBe("/d/jobs/job_1/mesh.glb");
    expect(firstGlbPath({ ...running, artifacts: [] })).toBeNull();
    expect(firstGlbPath(mergeProgress(null, event("job_3"))!)).toBeNull();
  });
});
