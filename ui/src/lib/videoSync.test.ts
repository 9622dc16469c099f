import { describe, expect, it } from "vitest";
import { ViewerClock } from "./clock";
import {
  INTO_FRAME_SECONDS,
  MAX_CUE_LEAD_SECONDS,
  MIN_CUE_LEAD_SECONDS,
  nextCueLead,
  readClock,
  syncSteps,
  type ClockReading,
  type SyncSteps,
  type VideoReading,
} from "./videoSync";

const FPS = 30;
const FRAME = 1 / FPS;
const LEAD = 0.25;
const HAIR = INTO_FRAME_SECONDS;
// Of a 10 s video: half a frame short of its end.
const LAST_FRAME = 10 - FRAME / 2;
// A clock running at `time`, naming the nearest frame.
const clock = (time: number, more: Partial<ClockReading> = {}): ClockReading => ({
  time,
  frameTime: Math.round(time * FPS) / FPS,
  frameSeconds: FRAME,
  playing: true,
  speed: 1,
  ...more,
});
const standing = (time: number, more: Partial<ClockReading> = {}) => clock(time, { playing: false, ...more });
const video = (currentTime: number, more: Partial<VideoReading> = {}): VideoReading => ({
  currentTime,
  duration: 10,
  paused: false,
  seeking: false,
  playbackRate: 1,
  ...more,
});
const still = (currentTime: number, more: Partial<VideoReading> = {}) => video(currentTime, { paused: true, ...more });
const steps = (more: Partial<SyncSteps> = {}): SyncSteps => ({
  stand: false,
  seekTo: null,
  playbackRate: null,
  pause: false,
  playIn: null,
  ...more,
});
// Standing on a frame.
const stands = (more: Partial<SyncSteps> = {}) => steps({ stand: true, ...more });
const round = (x: number | null) => (x === null ? null : +x.toFixed(9));

describe("syncSteps", () => {
  it.each<[string, ClockReading, VideoReading, SyncSteps]>([
    // Playing together.
    ["together: nothing to do", clock(4), video(4.01), steps()],
    ["within half a frame either way", clock(4), video(4 - FRAME / 2 + 0.001), steps()],
    ["no metadata yet: nothing to do", clock(4), still(0, { duration: NaN }), steps()],
    // Off while playing: paused and cued ahead of the clock.
    ["a frame behind: cued", clock(4), video(4 - FRAME), steps({ pause: true, seekTo: 4 + LEAD })],
    ["a frame ahead: cued", clock(4), video(4 + FRAME), steps({ pause: true, seekTo: 4 + LEAD })],
    ["the clip looped: cued at its start", clock(0.1), video(9.95), steps({ pause: true, seekTo: 0.1 + LEAD })],
    ["Home while playing: cued at the start", clock(0), video(6.2), steps({ pause: true, seekTo: LEAD })],
    ["scrubbed while playing, let go: cued there", clock(7.3), video(2.4), steps({ pause: true, seekTo: 7.3 + LEAD })],
    ["at twice the speed the lead is in the clock's time", clock(4, { speed: 2 }), video(3, { playbackRate: 2 }),
      steps({ pause: true, seekTo: 4 + 2 * LEAD })],
    // A new speed: a playing video's rate is not changed (it would stall), it is cued at the new one.
    ["2× chosen while playing: paused, its rate set, cued", clock(4, { speed: 2 }), video(4),
      steps({ pause: true, playbackRate: 2, seekTo: 4 + 2 * LEAD })],
    ["0.25× chosen while playing", clock(4, { speed: 0.25 }), video(4, { playbackRate: 2 }),
      steps({ pause: true, playbackRate: 0.25, seekTo: 4 + 0.25 * LEAD })],
    ["a new speed while cued: its rate set, started at the new speed", clock(4, { speed: 0.25 }), still(4.05),
      steps({ playbackRate: 0.25, playIn: 0.2 })],
    ["a speed chosen while the clock stands waits until it runs", standing(4, { speed: 2 }), still(4 + HAIR), stands()],
    // Cued: started when the clock reaches the cued frame.
    ["the cue is on its way: wait for it", clock(4), still(4.25, { seeking: true }), steps()],
    ["cued ahead: play when the clock gets there", clock(4), still(4.2), steps({ playIn: 0.2 })],
    ["cued ahead at twice the speed", clock(4, { speed: 2 }), still(4.2, { playbackRate: 2 }), steps({ playIn: 0.1 })],
    ["the clock is on the cued frame: play at once", clock(4), still(4.01), steps({ playIn: 0.01 })],
    ["just past it: play at once", clock(4), still(3.99), steps({ playIn: 0 })],
    ["the clock passed the cue while it was sought: cue again", clock(4), still(3.8), steps({ seekTo: 4 + LEAD })],
    ["the clock runs, the video stands far ahead: cue", clock(4), still(6), steps({ seekTo: 4 + LEAD })],
    ["the video ended, the clip looped: cue at its start", clock(0), still(10), steps({ seekTo: LEAD })],
    ["a cue never passes the video's last frame", clock(9.9), video(2), steps({ pause: true, seekTo: LAST_FRAME })],
    // The clock stands (paused, stepped, held by the scrubber): so does the
    // video, a hair into the frame the time line names.
    ["paused: the video pauses on the clock's frame", standing(4), video(4), stands({ pause: true, seekTo: 4 + HAIR })],
    ["paused elsewhere: it stands there", standing(7.5), video(4.2), stands({ pause: true, seekTo: 7.5 + HAIR })],
    ["on the clock's frame: nothing to do", standing(7.5), still(7.5 + HAIR), stands()],
    ["at the very start of that frame: a hair into it", standing(7.5), still(7.5), stands({ seekTo: 7.5 + HAIR })],
    ["the frame named, not the instant: 3.22 s is frame 97", standing(3.22), still(3.22),
      stands({ seekTo: 97 / 30 + HAIR })],
    ["a step on while paused", standing(97 / 30), still(96 / 30 + HAIR), stands({ seekTo: 97 / 30 + HAIR })],
    ["a step back while paused", standing(95 / 30), still(96 / 30 + HAIR), stands({ seekTo: 95 / 30 + HAIR })],
    ["a step while playing (the clock pauses)", standing(97 / 30), video(3.21),
      stands({ pause: true, seekTo: 97 / 30 + HAIR })],
    ["Home while paused", standing(0), still(5), stands({ seekTo: HAIR })],
    ["held by the scrubber, the last seek not done: wait for it", standing(4.5), still(3, { seeking: true }), stands()],
    ["held by the scrubber, the last seek done: to where it is now", standing(4.5), still(3 + HAIR),
      stands({ seekTo: 4.5 + HAIR })],
    ["the scrubber held down while playing", standing(4), video(4.02), stands({ pause: true, seekTo: 4 + HAIR })],
    ["at the end of a clip that does not loop", standing(299 / 30), still(9.5), stands({ seekTo: 299 / 30 + HAIR })],
    ["speed 0 is a clock that stands", clock(4, { speed: 0 }), video(4), stands({ pause: true, seekTo: 4 + HAIR })],
    // A video shorter than the clip stands on its last frame.
    ["past the video's end: its last frame", clock(11, { frameTime: 11 }), video(9.2),
      stands({ pause: true, seekTo: LAST_FRAME })],
    ["standing on its last frame while the clock runs on", clock(11, { frameTime: 11 }), still(LAST_FRAME), stands()],
    ["at its very end: back to its last frame", clock(11, { frameTime: 11 }), still(10), stands({ seekTo: LAST_FRAME })],
    ["paused past its end: its last frame", standing(11, { frameTime: 11 }), still(2), stands({ seekTo: LAST_FRAME })],
  ])("%s", (_, c, v, expected) => {
    const rounded = (s: SyncSteps) => ({ ...s, seekTo: round(s.seekTo), playIn: round(s.playIn) });
    expect(rounded(syncSteps(c, v, LEAD))).toEqual(rounded(expected));
  });
});

describe("readClock", () => {
  it("reads the viewer's clock: its instant, the frame it names and how far apart frames are", () => {
    const c = new ViewerClock();
    c.setClip({ duration: 299 / 24, fps: 24, lastFrame: 299 });
    c.seek(3.22);
    c.setSpeed(0.5);
    const reading = readClock(c);
    expect(reading).toEqual({ time: 3.22, frameTime: 77 / 24, frameSeconds: 1 / 24, playing: true, speed: 0.5 });
    c.step(1);
    expect(readClock(c)).toMatchObject({ time: 78 / 24, frameTime: 78 / 24, playing: false });
  });
});

describe("nextCueLead", () => {
  it.each<[string, number, number, number]>([
    ["a slow seek: a longer lead", 0.25, 0.3, 0.425],
    ["a quick one: a shorter lead", 0.25, 0.05, 0.175],
    ["never below the least", 0.12, 0.01, MIN_CUE_LEAD_SECONDS],
    ["never beyond the most", 0.9, 2, MAX_CUE_LEAD_SECONDS],
  ])("%s", (_, lead, seek, expected) => {
    expect(nextCueLead(lead, seek)).toBeCloseTo(expected, 9);
  });
});
