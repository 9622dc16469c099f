import { describe, expect, it } from "vitest";
import {
  advance,
  clampTime,
  clipTiming,
  formatClock,
  formatInstant,
  formatTiming,
  frameAt,
  stepFrames,
  timeOfFrame,
  viewerKeyAction,
  type Timing,
} from "./timeline";

// Keyframe times as a glTF file holds them: float32 seconds.
const keys = (count: number, fps: number, from = 0) => new Float32Array(count).map((_, k) => from + k / fps);
const withGap = (times: Float32Array, from: number, to: number) =>
  Float32Array.from([...times.slice(0, from), ...times.slice(to)]);

const walk: Timing = { duration: 299 / 30, fps: 30, lastFrame: 299 };
const short: Timing = { duration: 1, fps: 24, lastFrame: 24 };

describe("clipTiming", () => {
  it.each<[string, ArrayLike<number>[], number, Timing]>([
    ["300 frames at 30 fps", [keys(300, 30)], 299 / 30, walk],
    ["121 frames at 24 fps", [keys(121, 24)], 5, { duration: 5, fps: 24, lastFrame: 120 }],
    ["25 fps from the densest track; a two-key track does not count", [keys(2, 0.2), keys(51, 25)], 5, { duration: 5, fps: 25, lastFrame: 125 }],
    ["a track with a gap where the person was lost", [withGap(keys(90, 30), 20, 50)], 89 / 30, { duration: 89 / 30, fps: 30, lastFrame: 89 }],
    ["NTSC's 29.97 stays as it is", [keys(100, 30000 / 1001)], 99 / (30000 / 1001), { duration: 99 / (30000 / 1001), fps: 30000 / 1001, lastFrame: 99 }],
    ["keys that start later than 0", [keys(31, 30, 2)], 3, { duration: 3, fps: 30, lastFrame: 90 }],
    ["one key per track: a pose at the default rate", [[0], [0]], 0, { duration: 0, fps: 30, lastFrame: 0 }],
    ["no tracks", [], 0, { duration: 0, fps: 30, lastFrame: 0 }],
  ])("%s", (_, tracks, duration, expected) => {
    const timing = clipTiming(tracks, duration);
    expect(timing.lastFrame).toBe(expected.lastFrame);
    expect(timing.duration).toBeCloseTo(expected.duration, 6);
    expect(timing.fps).toBeCloseTo(expected.fps, 4);
    if (Number.isInteger(expected.fps)) expect(timing.fps).toBe(expected.fps);
  });
});

describe("frames and instants", () => {
  it.each<[number, Timing, number]>([
    [0, walk, 0],
    [3.2, walk, 96],
    [3.2 + 0.49 / 30, walk, 96],
    [3.2 + 0.51 / 30, walk, 97],
    [299 / 30, walk, 299],
    [20, walk, 299],
    [-1, walk, 0],
    [0.5, short, 12],
  ])("at %s s the frame is %s", (time, timing, frame) => {
    expect(frameAt(time, timing)).toBe(frame);
  });

  it.each<[number, Timing, number]>([
    [96, walk, 3.2],
    [0, walk, 0],
    [299, walk, 299 / 30],
    [400, walk, 299 / 30],
    [-3, walk, 0],
    [12, short, 0.5],
  ])("frame %s is at %s s", (frame, timing, time) => {
    expect(timeOfFrame(frame, timing)).toBeCloseTo(time, 9);
  });

  it.each<[string, number, number, number]>([
    ["one on", 3.2, 1, 97],
    ["one back", 3.2, -1, 95],
    ["one on from between two frames", 3.21, 1, 97],
    ["not before the first", 0, -1, 0],
    ["not past the last", 299 / 30, 1, 299],
    ["ten on", 0, 10, 10],
  ])("steps %s", (_, time, frames, frame) => {
    expect(stepFrames(time, frames, walk)).toBeCloseTo(frame / 30, 9);
  });

  it.each<[number, number]>([
    [-0.5, 0],
    [4, 4],
    [11, 299 / 30],
    [Number.NaN, 0],
  ])("holds %s s within the clip at %s s", (time, held) => {
    expect(clampTime(time, walk)).toBeCloseTo(held, 9);
  });
});

describe("advance", () => {
  it.each<[string, number, number, number, boolean, { time: number; ended: boolean }]>([
    ["at 1×", 1, 0.5, 1, true, { time: 1.5, ended: false }],
    ["at 2×, twice as far", 1, 0.5, 2, true, { time: 2, ended: false }],
    ["at 0.25×", 1, 0.5, 0.25, true, { time: 1.125, ended: false }],
    ["round to the start again when looping", 9.5, 1, 1, true, { time: 10.5 - 299 / 30, ended: false }],
    ["to the end, where it stops, when not looping", 9.5, 1, 1, false, { time: 299 / 30, ended: true }],
    ["not back for a clock that went back", 4, -1, 1, true, { time: 4, ended: false }],
  ])("moves on %s", (_, time, seconds, speed, loop, expected) => {
    const next = advance(time, seconds, speed, loop, walk);
    expect(next.ended).toBe(expected.ended);
    expect(next.time).toBeCloseTo(expected.time, 9);
  });

  it("ends at once on a clip without motion", () => {
    expect(advance(0, 0.1, 1, true, { duration: 0, fps: 30, lastFrame: 0 })).toEqual({ time: 0, ended: true });
  });
});

describe("how an instant reads", () => {
  it.each<[number, string]>([
    [0, "0:00.00"],
    [3.2, "0:03.20"],
    [9.96666, "0:09.97"],
    [59.996, "1:00.00"],
    [125.5, "2:05.50"],
    [-0.1, "0:00.00"],
  ])("%s s reads %s", (time, text) => {
    expect(formatClock(time)).toBe(text);
  });

  it.each<[string, number, Timing]>([
    ["0:03.20 · frame 96", 3.2, walk],
    ["0:00.00 · frame 0", 0, walk],
    ["0:09.97 · frame 299", 299 / 30, walk],
    ["0:00.50 · frame 12", 0.5, short],
  ])("an instant reads %s", (text, time, timing) => {
    expect(formatInstant(time, timing)).toBe(text);
  });

  it.each<[string, Timing]>([
    ["9.97 s · 300 frames at 30 fps", walk],
    ["3.30 s · 100 frames at 29.97 fps", { duration: 99 / (30000 / 1001), fps: 30000 / 1001, lastFrame: 99 }],
  ])("the whole clip reads %s", (text, timing) => {
    expect(formatTiming(timing)).toBe(text);
  });
});

describe("viewerKeyAction", () => {
  it.each<[string, string | null]>([
    [" ", "toggle"],
    ["ArrowLeft", "back"],
    ["ArrowRight", "forward"],
    ["Home", "start"],
    ["End", null],
    ["Enter", null],
    ["a", null],
  ])("%j does %s", (key, action) => {
    expect(viewerKeyAction(key)).toBe(action);
  });
});
