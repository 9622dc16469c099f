import { describe, expect, it } from "vitest";
import { localJob } from "./job";
import {
  placeInLine,
  placeText,
  queuedJob,
  rowBar,
  rowText,
  runningJob,
  shownOrder,
  windowTitle,
  withCancelling,
  withEvent,
  withId,
  withRecord,
} from "./queue";
import type { QueuedJob } from "./queue";
import { libraryEntry, progressEvent } from "./testEntries";
import type { JobStatus, ProgressEvent } from "./types";

const event = (job_id: string, status: JobStatus, progress = 0.5): ProgressEvent =>
  progressEvent(job_id, status, { progress });

/** A queue of jobs with these ids and statuses, submitted in this order. */
const queueOf = (...jobs: [string, JobStatus][]): QueuedJob[] =>
  jobs.map(([id, status]) => queuedJob(id, { ...localJob(`/v/${id}.mp4`, "gvhmr"), id, status }, 0));

describe("a submission and its reports", () => {
  it("gets its id from the shell's reply, in its place", () => {
    let queue = [queuedJob("s1", localJob("/v/a.mp4", "gvhmr"), 0), queuedJob("s2", localJob("/v/b.mp4", "sam3dbody"), 0)];
    queue = withId(queue, "s1", "job_1");
    expect(queue.map((q) => [q.key, q.job.id, q.job.video_path])).toEqual([
      ["s1", "job_1", "/v/a.mp4"],
      ["s2", "", "/v/b.mp4"],
    ]);
  });

  it("keeps the reports that came before its id, and what it knew of the video", () => {
    let queue = [queuedJob("s1", localJob("/v/a.mp4", "sam3dbody"), 0)];
    // The worker reported before the shell's reply reached the page.
    queue = withEvent(queue, event("job_1", "processing", 0.3), 5);
    expect(queue.map((q) => q.key)).toEqual(["s1", "job_1"]);
    queue = withId(queue, "s1", "job_1");
    expect(queue).toHaveLength(1);
    expect(queue[0]).toMatchObject({ key: "s1", reportedAt: 5 });
    expect(queue[0].job).toMatchObject({
      id: "job_1",
      status: "processing",
      progress: 0.3,
      video_path: "/v/a.mp4",
      engine: "sam3dbody",
    });
  });

  it("a report of a job this screen did not submit joins the queue at its end", () => {
    const queue = withEvent(queueOf(["job_1", "processing"]), event("job_9", "queued", 0), 7);
    expect(queue.map((q) => [q.key, q.job.status, q.reportedAt])).toEqual([
      ["job_1", "processing", 0],
      ["job_9", "queued", 7],
    ]);
  });

  it.each<[string, JobStatus, boolean]>([
    ["a job still running stays cancelling", "processing", true],
    ["a cancelled job is no longer cancelling", "cancelled", false],
    ["a job that completed first is no longer cancelling", "completed", false],
  ])("%s", (_, status, cancelling) => {
    let queue = withCancelling(queueOf(["job_1", "processing"]), "job_1", true);
    queue = withEvent(queue, event("job_1", status), 1);
    expect(queue[0].cancelling).toBe(cancelling);
    expect(withRecord(queue, libraryEntry("job_1", { status }))[0].cancelling).toBe(cancelling);
  });
});

describe("the queue's rows", () => {
  const queue = queueOf(
    ["job_1", "completed"],
    ["job_2", "processing"],
    ["job_3", "queued"],
    ["job_4", "cancelled"],
    ["job_5", "queued"],
    ["job_6", "queued"],
  );

  it("numbers the jobs waiting in the order they will start", () => {
    expect(queue.map((q) => placeInLine(queue, q.key))).toEqual([null, null, 1, null, 2, 3]);
    expect(runningJob(queue)?.key).toBe("job_2");
  });

  it("shows the job running first, then those waiting as they will start, then the ended ones, latest first", () => {
    expect(shownOrder(queue).map((q) => q.key)).toEqual(["job_2", "job_3", "job_5", "job_6", "job_4", "job_1"]);
  });

  it.each<[number, string]>([
    [1, "next in line"],
    [2, "2nd in line"],
    [3, "3rd in line"],
    [4, "4th in line"],
    [11, "11th in line"],
    [12, "12th in line"],
    [21, "21st in line"],
    [22, "22nd in line"],
    [113, "113th in line"],
  ])("place %i reads %s", (place, text) => {
    expect(placeText(place)).toBe(text);
  });

  it("says each job's state, and its bar how far it went", () => {
    const shown = withCancelling(
      withEvent(withEvent(queue, event("job_2", "processing", 0.456), 1), event("job_7", "interrupted", 0.3), 1),
      "job_5",
      true,
    );
    expect(shown.map((q) => [rowText(shown, q), rowBar(q)])).toEqual([
      ["Finished", 1],
      ["Recovering the motion · 45%", 0.456],
      ["Queued · next in line", 0],
      ["Cancelled", 0],
      ["Cancelling…", 0],
      ["Queued · 3rd in line", 0],
      ["Interrupted", 0.3],
    ]);
  });
});

describe("the window's title", () => {
  it.each<[string, [string, JobStatus][], string]>([
    ["no job", [], "Movelta"],
    ["jobs waiting and ended only", [["job_1", "completed"], ["job_2", "queued"]], "Movelta"],
    ["a job running", [["job_1", "completed"], ["job_2", "processing"], ["job_3", "queued"]], "45% · job_2.mp4 — Movelta"],
  ])("%s: %s", (_, jobs, title) => {
    const queue = queueOf(...jobs).map((q) => ({ ...q, job: { ...q.job, progress: 0.456 } }));
    expect(windowTitle(queue)).toBe(title);
  });
});
