import { describe, expect, it } from "vitest";
import { afterAdding, missingText, startsText, waitForBodyModels, waitsText } from "./bodyModels";
import type { AddOutcome, WaitingVideo } from "./bodyModels";
import type { BodyModels, Engine } from "./types";

const FOLDER = "/d/comfy/ComfyUI/models/motion_capture/body_models";
const ALL = ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"];

const waiting = (missing: string[], added: string[] = [], error: string | null = null): WaitingVideo => ({
  videoPaths: ["/v/walk.mp4"],
  engine: "gvhmr",
  missing,
  folder: FOLDER,
  added,
  error,
  shown: true,
});

describe("waitForBodyModels", () => {
  it.each<[string, Engine, BodyModels | null, WaitingVideo | null]>([
    ["a GVHMR video with every file missing waits", "gvhmr", { missing: ALL, folder: FOLDER }, waiting(ALL)],
    ["a GVHMR video with some missing waits", "gvhmr", { missing: ALL.slice(1), folder: FOLDER }, waiting(ALL.slice(1))],
    ["a GVHMR video with nothing missing is submitted", "gvhmr", { missing: [], folder: FOLDER }, null],
    ["a GVHMR video is submitted when asking failed", "gvhmr", null, null],
    ["a SAM 3D Body video never waits", "sam3dbody", { missing: ALL, folder: FOLDER }, null],
  ])("%s", (_, engine, reply, held) => {
    expect(waitForBodyModels(["/v/walk.mp4"], engine, reply)).toEqual(held);
  });

  it.each<[string[], string, string]>([
    [["/v/walk.mp4"], "walk.mp4 starts", "walk.mp4 waits for GVHMR's body model"],
    [["/v/walk.mp4", "/v/run.mov"], "walk.mp4 and 1 more video start", "walk.mp4 and 1 more video wait for GVHMR's body model"],
    [
      ["/v/walk.mp4", "/v/run.mov", "/v/jump.m4v"],
      "walk.mp4 and 2 more videos start",
      "walk.mp4 and 2 more videos wait for GVHMR's body model",
    ],
  ])("the panel says what %j lets go: %s", (videoPaths, starts, waits) => {
    const held = waitForBodyModels(videoPaths, "gvhmr", { missing: ALL, folder: FOLDER })!;
    expect(held.videoPaths).toEqual(videoPaths);
    expect(startsText(held)).toBe(starts);
    expect(waitsText(held)).toBe(waits);
  });

  it("a video held beside a running job keeps that through an add", () => {
    const held = waitForBodyModels(["/v/walk.mp4"], "gvhmr", { missing: ALL, folder: FOLDER }, false)!;
    expect(held.shown).toBe(false);
    const after = afterAdding(held, { reply: { added: ["SMPLX_MALE.npz"], missing: ["SMPLX_FEMALE.npz"] } });
    expect(after?.shown).toBe(false);
  });
});

describe("afterAdding", () => {
  it.each<[string, WaitingVideo, AddOutcome, WaitingVideo | null]>([
    [
      "the archive with everything: submit",
      waiting(ALL),
      { reply: { added: [...ALL, "SMPL_MALE.npz"], missing: [] } },
      null,
    ],
    [
      "the last file: submit",
      waiting(["SMPLX_NEUTRAL.npz"], ALL.slice(0, 2)),
      { reply: { added: ["SMPLX_NEUTRAL.npz"], missing: [] } },
      null,
    ],
    [
      "some files: keep waiting for the rest",
      waiting(ALL),
      { reply: { added: ["SMPLX_FEMALE.npz"], missing: ALL.slice(1) } },
      waiting(ALL.slice(1), ["SMPLX_FEMALE.npz"]),
    ],
    [
      "more files: added ones add up, a file added twice counts once",
      waiting(ALL.slice(1), ["SMPLX_FEMALE.npz"]),
      { reply: { added: ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz"], missing: ["SMPLX_NEUTRAL.npz"] } },
      waiting(["SMPLX_NEUTRAL.npz"], ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz"]),
    ],
    [
      "a failed add: keep waiting, with its reason",
      waiting(ALL),
      { error: "/dl/notes.txt: not a body model file (.npz) or an archive (.zip) holding one" },
      waiting(ALL, [], "/dl/notes.txt: not a body model file (.npz) or an archive (.zip) holding one"),
    ],
    [
      "a good add after a failed one clears the reason",
      waiting(ALL, [], "earlier failure"),
      { reply: { added: ["SMPLX_MALE.npz"], missing: ["SMPLX_FEMALE.npz", "SMPLX_NEUTRAL.npz"] } },
      waiting(["SMPLX_FEMALE.npz", "SMPLX_NEUTRAL.npz"], ["SMPLX_MALE.npz"]),
    ],
  ])("%s", (_, before, outcome, after) => {
    expect(afterAdding(before, outcome)).toEqual(after);
  });
});

it.each<[string, WaitingVideo, string]>([
  ["before any add", waiting(ALL), "Missing: SMPLX_FEMALE.npz, SMPLX_MALE.npz, SMPLX_NEUTRAL.npz"],
  [
    "after adding some",
    waiting(["SMPLX_NEUTRAL.npz"], ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz"]),
    "Added: SMPLX_FEMALE.npz, SMPLX_MALE.npz\nStill missing: SMPLX_NEUTRAL.npz",
  ],
])("the files line %s", (_, held, text) => {
  expect(missingText(held)).toBe(text);
});
