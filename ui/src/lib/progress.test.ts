import { describe, expect, it } from "vitest";
import type { CurrentJob } from "./job";
import { durationText, leftText, percentText, progressLines, stageWords, stepText } from "./progress";
import type { Stage } from "./types";

describe("a stage in words", () => {
  it.each<[Stage | string | null, string, string | null]>([
    ["preparing", "Getting the video ready", "step 1 of 5"],
    ["detecting_person", "Finding the person", "step 2 of 5"],
    ["estimating_motion", "Recovering the motion", "step 3 of 5"],
    ["building_mesh", "Building the body", "step 4 of 5"],
    ["finalizing", "Saving the result", "step 5 of 5"],
    ["fitting_hands", "Fitting hands", null],
    [null, "Starting", null],
  ])("%s reads %s, %s", (stage, words, step) => {
    expect(stageWords(stage)).toBe(words);
    expect(stepText(stage)).toBe(step);
  });
});

describe("figures", () => {
  it.each<[number, string]>([
    [0, "0%"],
    [0.456, "45%"],
    [0.3, "30%"],
    [0.999, "99%"],
    [1, "100%"],
    [1.2, "100%"],
    [-0.1, "0%"],
    [Number.NaN, "0%"],
  ])("progress %d reads %s", (progress, text) => {
    expect(percentText(progress)).toBe(text);
  });

  it.each<[number, string]>([
    [0, "0 s"],
    [44.9, "44 s"],
    [60, "1 min 00 s"],
    [242, "4 min 02 s"],
    [252, "4 min 12 s"],
    [3599, "59 min 59 s"],
    [3900, "1 h 05 min"],
    [7 * 3600 + 42 * 60, "7 h 42 min"],
  ])("%d s taken reads %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it.each<[number, string]>([
    [0, "less than a minute left"],
    [44, "less than a minute left"],
    [45, "about 1 min left"],
    [180, "about 3 min left"],
    [209, "about 3 min left"],
    [3569, "about 59 min left"],
    [3600, "about 1 h left"],
    [4800, "about 1 h 20 min left"],
  ])("%d s left reads %s", (seconds, text) => {
    expect(leftText(seconds)).toBe(text);
  });
});

describe("what the panel says of a running job", () => {
  const job = (over: Partial<CurrentJob>): CurrentJob => ({
    id: "job_1",
    status: "processing",
    stage: "estimating_motion",
    progress: 0.45,
    message: "recovering motion",
    ...over,
  });
  const at = 1_765_900_000_000;

  it.each<[string, Partial<CurrentJob>, number, string, string | null, boolean]>([
    ["without times from the core", {}, 0, "step 3 of 5 · 45%", null, false],
    ["with both, at its report", { elapsed_seconds: 130, seconds_left: 180, estimated: false }, 0,
     "step 3 of 5 · 45%", "2 min 10 s elapsed · about 3 min left", false],
    ["counted on between reports", { elapsed_seconds: 130, seconds_left: 180, estimated: false }, 61_000,
     "step 3 of 5 · 45%", "3 min 11 s elapsed · about 2 min left", false],
    ["never below nothing left", { elapsed_seconds: 10, seconds_left: 20, estimated: false }, 60_000,
     "step 3 of 5 · 45%", "1 min 10 s elapsed · less than a minute left", false],
    ["a guess from past runs says so", { elapsed_seconds: 5, seconds_left: 600, estimated: true }, 0,
     "step 3 of 5 · 45%", "5 s elapsed · about 10 min left (estimate)", true],
    ["no time left while a long step has no figure", { elapsed_seconds: 5, seconds_left: null, estimated: true }, 0,
     "step 3 of 5 · 45%", "5 s elapsed", false],
    ["a stage this page does not know", { stage: "fitting_hands" as never, progress: 0.5 }, 0, "50%", null, false],
  ])("%s", (_, over, later, detail, time, estimated) => {
    const lines = progressLines(job(over), at, at + later);
    expect(lines).toEqual({ stage: over.stage === undefined ? "Recovering the motion" : "Fitting hands", detail, time, estimated });
  });

  it("a job waiting has no clock running", () => {
    const waiting = job({ status: "queued", stage: null, progress: 0, elapsed_seconds: null, seconds_left: 300 });
    expect(progressLines(waiting, at, at + 5000)).toEqual({ stage: "Starting", detail: "0%", time: null, estimated: false });
  });
});
