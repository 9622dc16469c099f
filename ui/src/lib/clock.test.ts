import { describe, expect, it } from "vitest";
import { ViewerClock, type ClockChange } from "./clock";
import type { Speed, Timing } from "./timeline";

const walk: Timing = { duration: 299 / 30, fps: 30, lastFrame: 299 };

function clockAt(time: number, { playing = true, loop = true, speed = 1 as Speed } = {}) {
  const clock = new ViewerClock();
  clock.setClip(walk);
  clock.seek(time);
  clock.setLoop(loop);
  clock.setSpeed(speed);
  if (!playing) clock.pause();
  const changes: ClockChange[] = [];
  clock.onChange((c) => changes.push(c));
  return { clock, changes };
}

type Move = (clock: ViewerClock) => void;

describe("ViewerClock", () => {
  it("starts a new clip from its beginning, playing, and a clip without motion stopped", () => {
    const clock = new ViewerClock();
    clock.pause();
    clock.setSpeed(2);
    clock.setClip(walk);
    expect([clock.time, clock.playing, clock.speed, clock.loop]).toEqual([0, true, 2, true]);
    clock.setClip({ duration: 0, fps: 30, lastFrame: 0 });
    expect(clock.playing).toBe(false);
    clock.play();
    expect(clock.playing).toBe(false);
  });

  it.each<[string, { playing?: boolean; loop?: boolean; speed?: Speed }, number, Move, number, boolean, ClockChange[]]>([
    ["plays on by real time", {}, 1, (c) => c.tick(0.5), 1.5, true, ["advance"]],
    ["plays on twice as far at 2×", { speed: 2 }, 1, (c) => c.tick(0.5), 2, true, ["advance"]],
    ["stands still while paused", { playing: false }, 1, (c) => c.tick(0.5), 1, false, []],
    ["loops round to the start", {}, 9.9, (c) => c.tick(0.2), 10.1 - 299 / 30, true, ["advance"]],
    ["stops at the end without looping", { loop: false }, 9.9, (c) => c.tick(0.2), 299 / 30, false, ["playback"]],
    ["plays from the start again once ended", { loop: false, playing: false }, 299 / 30, (c) => c.play(), 0, true, ["playback"]],
    ["toggles to paused", {}, 2, (c) => c.toggle(), 2, false, ["playback"]],
    ["toggles to playing", { playing: false }, 2, (c) => c.toggle(), 2, true, ["playback"]],
    ["seeks, playing on", {}, 2, (c) => c.seek(5), 5, true, ["seek"]],
    ["seeks no further than the end", {}, 2, (c) => c.seek(50), 299 / 30, true, ["seek"]],
    ["steps a frame on, pausing", {}, 3.2, (c) => c.step(1), 97 / 30, false, ["playback", "seek"]],
    ["steps a frame back while paused", { playing: false }, 3.2, (c) => c.step(-1), 95 / 30, false, ["seek"]],
    ["steps no further back than the first frame", { playing: false }, 0, (c) => c.step(-1), 0, false, ["seek"]],
  ])("%s", (_, options, from, move, time, playing, changes) => {
    const { clock, changes: seen } = clockAt(from, options);
    move(clock);
    expect(clock.time).toBeCloseTo(time, 9);
    expect(clock.playing).toBe(playing);
    expect(seen).toEqual(changes);
  });

  it.each<[string, { playing?: boolean; loop?: boolean }, number, boolean]>([
    ["plays on after a scrub if it played before", {}, 4, true],
    ["stays paused after a scrub if it was paused", { playing: false }, 4, false],
    ["stays at the end of a clip that does not loop", { loop: false }, 299 / 30, false],
    ["plays on from the end of a looping clip", {}, 299 / 30, true],
  ])("%s", (_, options, to, playingAfter) => {
    const { clock } = clockAt(1, options);
    clock.beginScrub();
    expect(clock.scrubbing).toBe(true);
    expect(clock.playing).toBe(false);
    clock.seek(3);
    clock.tick(1);
    expect(clock.time).toBe(3);
    // A second begin (a pointer that came down twice) keeps what was before the first.
    clock.beginScrub();
    clock.seek(to);
    clock.endScrub();
    expect(clock.scrubbing).toBe(false);
    expect(clock.playing).toBe(playingAfter);
    expect(clock.time).toBeCloseTo(to, 9);
  });

  it("tells the frame shown", () => {
    const { clock } = clockAt(3.2);
    expect(clock.frame).toBe(96);
  });

  it("says nothing when a setting does not change, and stops telling when asked", () => {
    const { clock, changes } = clockAt(1);
    clock.setSpeed(1);
    clock.setLoop(true);
    clock.play();
    expect(changes).toEqual([]);
    clock.setSpeed(0.5);
    clock.setLoop(false);
    expect(changes).toEqual(["playback", "playback"]);
    const later: ClockChange[] = [];
    const stop = clock.onChange((c) => later.push(c));
    stop();
    clock.seek(2);
    expect(later).toEqual([]);
  });
});
