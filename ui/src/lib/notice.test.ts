import { describe, expect, it } from "vitest";
import type { CurrentJob } from "./job";
import { jobEndNotice } from "./notice";

const job = (over: Partial<CurrentJob>): CurrentJob => ({
  id: "job_7",
  video_path: "/videos/walk.mp4",
  status: "completed",
  stage: "finalizing",
  progress: 1,
  message: "121 frames in 4 min 12 s",
  ...over,
});

describe("jobEndNotice", () => {
  it.each<[string, Partial<CurrentJob>, { title: string; body: string } | null]>([
    ["a finished job says what it made", {}, { title: "Finished · walk.mp4", body: "121 frames in 4 min 12 s" }],
    ["one that said nothing is ready", { message: "" }, { title: "Finished · walk.mp4", body: "The body is ready" }],
    ["a failure says its headline", { status: "failed", message: "stderr: …", headline: "No person was found" },
     { title: "Failed · walk.mp4", body: "No person was found" }],
    ["a failure without one says its text", { status: "failed", message: "comfy-cli command failed", headline: null },
     { title: "Failed · walk.mp4", body: "comfy-cli command failed" }],
    ["a job adopted from its events is named by its id", { video_path: undefined },
     { title: "Finished · job_7", body: "121 frames in 4 min 12 s" }],
    ["a cancel tells nothing", { status: "cancelled" }, null],
    ["nor an interrupted job", { status: "interrupted" }, null],
    ["nor one still running", { status: "processing" }, null],
  ])("%s", (_, over, notice) => {
    expect(jobEndNotice(job(over))).toEqual(notice);
  });
});
