import { describe, expect, it } from "vitest";
import { localJob } from "./job";
import type { CurrentJob } from "./job";
import {
  coalesce,
  fullTime,
  isLive,
  moveSelection,
  needsReload,
  openJobId,
  revealTarget,
  rowLabel,
  rowStatus,
  rowsInView,
  scrollToRow,
  thumbnailJob,
  videoName,
  whenText,
  whenTitle,
  withProgress,
} from "./library";
import type { JobStatus, LibraryEntry, ProgressEvent } from "./types";
import { libraryEntry, progressEvent } from "./testEntries";

// Local times, so the cases hold in any time zone.
const at = (y: number, month: number, d: number, h = 0, min = 0) => new Date(y, month - 1, d, h, min).getTime();

// With both files of a body, made on a March afternoon.
const entry = (id: string, over: Partial<LibraryEntry> = {}): LibraryEntry =>
  libraryEntry(
    id,
    {
      artifacts: [
        { kind: "glb", path: `/data/jobs/${id}/mesh.glb` },
        { kind: "smpl_params_npz", path: `/data/jobs/${id}/smpl_params.npz` },
      ],
      ended_at_unix_ms: at(2026, 3, 12, 14, 9),
      ...over,
    },
    at(2026, 3, 12, 14, 5),
  );

const failed = (id: string, message: string) => entry(id, { status: "failed", message, artifacts: [] });
const event = (job_id: string, status: JobStatus): ProgressEvent =>
  progressEvent(job_id, status, { stage: "building_mesh", progress: 0.85, message: "building the mesh" });

describe("whenText", () => {
  const now = at(2026, 3, 12, 16, 30);
  it.each<[string, number, string]>([
    ["earlier today", at(2026, 3, 12, 14, 5), "today 14:05"],
    ["just after midnight today", at(2026, 3, 12, 0, 1), "today 00:01"],
    ["yesterday", at(2026, 3, 11, 9, 7), "yesterday 09:07"],
    ["last month", at(2026, 2, 28, 23, 59), "28 Feb"],
    ["two days ago", at(2026, 3, 10, 14, 5), "10 Mar"],
    ["in January of this year", at(2026, 1, 2, 8, 0), "2 Jan"],
    ["last year", at(2025, 12, 31, 23, 0), "31 Dec 2025"],
  ])("%s", (_, time, expected) => {
    expect(whenText(time, now)).toBe(expected);
  });

  it("names yesterday across a month's end and a year's end", () => {
    expect(whenText(at(2026, 2, 28, 23, 59), at(2026, 3, 1, 8, 0))).toBe("yesterday 23:59");
    expect(whenText(at(2025, 12, 31, 22, 15), at(2026, 1, 1, 0, 30))).toBe("yesterday 22:15");
  });
});

describe("row texts", () => {
  it("names the video by its file name, a job without one by its id", () => {
    expect(videoName(entry("job_1", { video_path: "/home/me/clips/walk two.MOV" }))).toBe("walk two.MOV");
    expect(videoName(entry("job_7", { video_path: "" }))).toBe("job_7");
  });

  it("gives the start and the end in full as the time's tooltip", () => {
    expect(fullTime(at(2026, 3, 2, 7, 4))).toBe("2 Mar 2026, 07:04");
    expect(whenTitle(entry("job_1"))).toBe("started 12 Mar 2026, 14:05, ended 12 Mar 2026, 14:09");
    expect(whenTitle(entry("job_1", { ended_at_unix_ms: null }))).toBe("started 12 Mar 2026, 14:05");
  });

  it.each<[string, LibraryEntry, ReturnType<typeof rowStatus>]>([
    ["completed", entry("job_1"), { status: "completed", reason: null }],
    ["failed, with the core's reason", failed("job_1", "no person found"), { status: "failed", reason: "no person found" }],
    [
      "cut short by a quit, with where it stopped",
      entry("job_1", { status: "interrupted", message: "interrupted while building mesh: Movelta was quit before the job ended" }),
      { status: "interrupted", reason: "interrupted while building mesh: Movelta was quit before the job ended" },
    ],
    [
      "failed, whatever its message begins with",
      failed("job_1", "interrupted: not by a quit"),
      { status: "failed", reason: "interrupted: not by a quit" },
    ],
    [
      "a record that cannot be read",
      failed("job_1", "this job's record cannot be read: it has no \"engine\""),
      { status: "failed", reason: "this job's record cannot be read: it has no \"engine\"" },
    ],
    ["cancelled", entry("job_1", { status: "cancelled", message: "cancelled" }), { status: "cancelled", reason: null }],
    ["running", entry("job_1", { status: "processing" }), { status: "running", reason: null }],
    ["queued", entry("job_1", { status: "queued" }), { status: "queued", reason: null }],
  ])("status: %s", (_, e, expected) => {
    expect(rowStatus(e)).toEqual(expected);
  });

  it("labels a row with its name, engine, time and status, a failure with its reason", () => {
    const now = at(2026, 3, 12, 16, 30);
    expect(rowLabel(entry("job_1", { video_path: "/v/walk.mp4" }), now)).toBe("walk.mp4, SAM 3D Body, today 14:05, completed");
    expect(rowLabel(failed("job_2", "CUDA out of memory"), now)).toBe(
      "job_2.mp4, SAM 3D Body, today 14:05, failed: CUDA out of memory",
    );
    expect(rowLabel(entry("job_3", { engine: "gvhmr", created_at_unix_ms: at(2026, 3, 1) }), now)).toBe(
      "job_3.mp4, GVHMR, 1 Mar, completed",
    );
  });

  it.each<[JobStatus, boolean]>([
    ["queued", true],
    ["processing", true],
    ["completed", false],
    ["failed", false],
    ["cancelled", false],
    ["interrupted", false],
  ])("a %s job is live: %s", (status, live) => {
    expect(isLive(entry("job_1", { status }))).toBe(live);
  });
});

describe("revealTarget", () => {
  it.each<[string, LibraryEntry, string | null, string | null]>([
    ["a job with a mesh shows the mesh", entry("job_1"), "/data", "/data/jobs/job_1/mesh.glb"],
    ["a job without one shows its folder", failed("job_2", "no person found"), "/data", "/data/jobs/job_2"],
    ["nothing to show before the data dir is known", failed("job_2", "x"), null, null],
  ])("%s", (_, e, dataDir, expected) => {
    expect(revealTarget(e, dataDir)).toBe(expected);
  });
});

describe("reading the list again", () => {
  const list = [entry("job_2", { status: "processing", artifacts: [] }), entry("job_1")];

  it.each<[string, ProgressEvent, boolean]>([
    ["a listed job's progress", event("job_2", "processing"), false],
    ["a listed job's end", event("job_2", "completed"), true],
    ["a listed job's failure", event("job_2", "failed"), true],
    ["a listed job's cancellation", event("job_2", "cancelled"), true],
    ["a listed job's interruption", event("job_2", "interrupted"), true],
    ["a job the list does not hold yet", event("job_3", "queued"), true],
  ])("%s: %s", (_, e, expected) => {
    expect(needsReload(list, e)).toBe(expected);
  });

  it("moves a running row with its events and leaves the others", () => {
    const moved = withProgress(list, event("job_2", "processing"));
    expect(moved[0]).toEqual({ ...list[0], stage: "building_mesh", progress: 0.85, message: "building the mesh" });
    expect(moved[1]).toBe(list[1]);
  });
});

describe("openJobId", () => {
  const list = [failed("job_3", "no person found"), entry("job_2"), entry("job_1")];
  const current: CurrentJob = { ...entry("job_2") };
  it.each<[string, string | null, CurrentJob | null, string | null]>([
    ["the job whose mesh the viewer shows", "/data/jobs/job_1/mesh.glb", current, "job_1"],
    ["the panel's job when the viewer shows none", null, list[0], "job_3"],
    ["the panel's job when the viewer shows a model of no job", "/data/start.glb", current, "job_2"],
    ["none while a submission has no id yet", null, localJob("/v.mp4", "gvhmr"), null],
    ["none on an empty screen", null, null, null],
  ])("%s", (_, glb, cur, expected) => {
    expect(openJobId(list, glb, cur)).toBe(expected);
  });
});

describe("thumbnailJob", () => {
  const withThumb = entry("job_1", { thumbnail: "/data/jobs/job_1/thumb.png" });
  const without = entry("job_2");
  const listed = [without, withThumb];
  const justDone: CurrentJob = { ...entry("job_3"), thumbnail: undefined } as CurrentJob;
  it.each<[string, string, LibraryEntry[], CurrentJob | null, string | null]>([
    ["a listed completed job without a picture", "/data/jobs/job_2/mesh.glb", listed, null, "job_2"],
    ["a listed job that has one", "/data/jobs/job_1/mesh.glb", listed, null, null],
    ["the screen's job, just completed, not yet listed", "/data/jobs/job_3/mesh.glb", listed, justDone, "job_3"],
    [
      "the screen's job, listed as still running",
      "/data/jobs/job_3/mesh.glb",
      [entry("job_3", { status: "processing", artifacts: [] })],
      justDone,
      "job_3",
    ],
    ["a model of no job", "/data/start.glb", listed, justDone, null],
    ["the screen's job still running", "/data/jobs/job_3/mesh.glb", [], { ...justDone, status: "processing" }, null],
  ])("%s", (_, glb, list, cur, expected) => {
    expect(thumbnailJob(glb, list, cur)).toBe(expected);
  });
});

describe("moveSelection", () => {
  it.each<[string, number, number, string, number | null]>([
    ["down from none selects the first", 3, -1, "ArrowDown", 0],
    ["up from none selects the first", 3, -1, "ArrowUp", 0],
    ["down moves to the next", 3, 0, "ArrowDown", 1],
    ["down stays on the last", 3, 2, "ArrowDown", 2],
    ["up moves to the previous", 3, 2, "ArrowUp", 1],
    ["up stays on the first", 3, 0, "ArrowUp", 0],
    ["Home goes to the first", 3, 2, "Home", 0],
    ["End goes to the last", 3, 0, "End", 2],
    ["Page Down moves a page down", 30, 2, "PageDown", 9],
    ["Page Down stops at the last", 30, 27, "PageDown", 29],
    ["Page Up moves a page up", 30, 20, "PageUp", 13],
    ["Page Up stops at the first", 30, 4, "PageUp", 0],
    ["Page Down from none selects the first", 30, -1, "PageDown", 0],
    ["other keys do not move it", 3, 1, "Enter", null],
    ["an empty list has nothing to select", 0, -1, "ArrowDown", null],
  ])("%s", (_, count, index, key, expected) => {
    // Seven rows show at a time.
    expect(moveSelection(count, index, key, 7)).toBe(expected);
  });
});

describe("rowsInView", () => {
  // Rows 66 px apart in a list 300 px high, three more drawn on each side.
  it.each<[string, number, number, number, { start: number; end: number }]>([
    ["at the top: the rows in view and three below", 2000, 0, 300, { start: 0, end: 8 }],
    ["scrolled: three above and three below", 2000, 660, 300, { start: 7, end: 18 }],
    ["a row partly in view counts", 2000, 700, 300, { start: 7, end: 19 }],
    ["at the end: no row past the last", 2000, 2000 * 66 - 300, 300, { start: 1992, end: 2000 }],
    ["a short list: all of it", 4, 0, 300, { start: 0, end: 4 }],
    ["an empty list: nothing", 0, 0, 300, { start: 0, end: 0 }],
    ["before the list has a height: the overscan", 2000, 0, 0, { start: 0, end: 3 }],
    ["scrolled past the end by a shrinking list: nothing", 10, 2000, 300, { start: 10, end: 10 }],
  ])("%s", (_, count, scrollTop, viewHeight, expected) => {
    expect(rowsInView(count, 66, scrollTop, viewHeight, 3)).toEqual(expected);
  });
});

describe("scrollToRow", () => {
  // Rows 66 px apart, 64 high, in a list 300 px high scrolled to 660: rows 10
  // to 13 show whole, row 14 in part.
  it.each<[string, number, number]>([
    ["a row in view stays where it is", 11, 660],
    ["a row above comes in at the top", 9, 594],
    ["the row at the top stays where it is", 10, 660],
    ["a row partly below comes in at the bottom", 14, 14 * 66 + 64 - 300],
    ["a row below comes in at the bottom", 15, 15 * 66 + 64 - 300],
    ["a row far below comes in at the bottom", 1999, 1999 * 66 + 64 - 300],
    ["the first row scrolls to the top", 0, 0],
  ])("%s", (_, index, expected) => {
    expect(scrollToRow(index, 66, 64, 660, 300)).toBe(expected);
  });
});

describe("coalesce", () => {
  // A load that waits until the test lets it end, counting its runs.
  function gatedLoad() {
    const gates: (() => void)[] = [];
    const load = () => new Promise<void>((resolve) => gates.push(resolve));
    return { load, gates, runs: () => gates.length };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("runs once for a call made while nothing runs", async () => {
    const g = gatedLoad();
    const run = coalesce(g.load);
    const done = run();
    expect(g.runs()).toBe(1);
    g.gates[0]();
    await done;
    expect(g.runs()).toBe(1);
  });

  it("answers every call made during a run with one more run after it", async () => {
    const g = gatedLoad();
    const run = coalesce(g.load);
    const first = run();
    const later = [run(), run(), run()];
    expect(g.runs()).toBe(1);
    let laterDone = false;
    void Promise.all(later).then(() => (laterDone = true));
    g.gates[0]();
    await first;
    await settle();
    expect(g.runs()).toBe(2);
    expect(laterDone).toBe(false);
    g.gates[1]();
    await Promise.all(later);
    expect(g.runs()).toBe(2);
  });

  it("goes on after a failed run", async () => {
    let calls = 0;
    const run = coalesce(async () => {
      calls++;
      if (calls === 1) throw new Error("unreadable");
    });
    const first = run();
    const second = run();
    await expect(first).rejects.toThrow("unreadable");
    await second;
    expect(calls).toBe(2);
    await run();
    expect(calls).toBe(3);
  });
});
