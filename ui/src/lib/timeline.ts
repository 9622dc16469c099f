// The clip's time line as the viewer plays it: its length and frame rate as
// the file has them, and the moves on it (playing on, looping or stopping at
// the end, stepping by frames, the keys that do so) and how an instant reads.

/** The engines write 30 frames a second; a clip of one pose has no spacing to tell. */
export const DEFAULT_FPS = 30;

export const SPEEDS = [0.25, 0.5, 1, 2] as const;
export type Speed = (typeof SPEEDS)[number];

export interface Timing {
  /** Seconds from the first frame, at 0, to the last. */
  duration: number;
  /** Frames a second, from the spacing of the file's keyframe times. */
  fps: number;
  /** The last frame's number; the first is 0. */
  lastFrame: number;
}

export const NO_MOTION: Timing = { duration: 0, fps: DEFAULT_FPS, lastFrame: 0 };

/**
 * The timing of a clip from its tracks' keyframe times: the frame rate is
 * the step of the track with the most keys, taken as its span over the
 * whole number of median steps it holds (so the rounding of float times
 * averages out and a gap in the track does not count as a step), and made
 * whole when within 1/1000 of a whole rate. The export reads the file the
 * same way, so a frame here is the same frame in an exported BVH.
 */
export function clipTiming(trackTimes: readonly ArrayLike<number>[], duration: number): Timing {
  let densest: ArrayLike<number> | undefined;
  for (const times of trackTimes) if (densest === undefined || times.length > densest.length) densest = times;
  const steps: number[] = [];
  if (densest !== undefined) {
    for (let k = 1; k < densest.length; k++) {
      const step = densest[k] - densest[k - 1];
      if (step > 0) steps.push(step);
    }
  }
  if (steps.length === 0 || !(duration > 0)) return { ...NO_MOTION, duration: Math.max(duration, 0) };
  const span = densest![densest!.length - 1] - densest![0];
  let fps = Math.round(span / median(steps)) / span;
  if (Math.abs(fps - Math.round(fps)) < 1e-3) fps = Math.round(fps);
  return { duration, fps, lastFrame: Math.round(duration * fps) };
}

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

/** The frame shown at `time`: the nearest one. */
export function frameAt(time: number, timing: Timing): number {
  return Math.min(Math.max(Math.round(time * timing.fps), 0), timing.lastFrame);
}

/** The instant of a frame, within the clip. */
export function timeOfFrame(frame: number, timing: Timing): number {
  const clamped = Math.min(Math.max(Math.round(frame), 0), timing.lastFrame);
  return Math.min(clamped / timing.fps, timing.duration);
}

/** The instant `frames` frames on from the frame shown at `time` (back when negative), held within the clip. */
export function stepFrames(time: number, frames: number, timing: Timing): number {
  return timeOfFrame(frameAt(time, timing) + frames, timing);
}

/** An instant held within the clip. */
export function clampTime(time: number, timing: Timing): number {
  return Number.isFinite(time) ? Math.min(Math.max(time, 0), timing.duration) : 0;
}

/**
 * Where playing on for `seconds` of real time at `speed` leads: round to the
 * start again when looping, or to the end, where it stops, when not.
 */
export function advance(
  time: number,
  seconds: number,
  speed: number,
  loop: boolean,
  timing: Timing,
): { time: number; ended: boolean } {
  const next = time + Math.max(seconds, 0) * speed;
  if (next < timing.duration) return { time: next, ended: false };
  if (!loop || timing.duration <= 0) return { time: timing.duration, ended: true };
  return { time: next % timing.duration, ended: false };
}

/** "1:02.35": minutes, seconds and hundredths. */
export function formatClock(time: number): string {
  const hundredths = Math.round(Math.max(time, 0) * 100);
  const minutes = Math.floor(hundredths / 6000);
  const seconds = Math.floor((hundredths % 6000) / 100);
  const rest = hundredths % 100;
  return `${minutes}:${String(seconds).padStart(2, "0")}.${String(rest).padStart(2, "0")}`;
}

/** "0:03.20 · frame 96". */
export function formatInstant(time: number, timing: Timing): string {
  return `${formatClock(time)} · frame ${frameAt(time, timing)}`;
}

/** "9.97 s · 300 frames at 30 fps": the whole clip, for a tooltip. */
export function formatTiming(timing: Timing): string {
  const fps = Number.isInteger(timing.fps) ? String(timing.fps) : timing.fps.toFixed(2);
  return `${timing.duration.toFixed(2)} s · ${timing.lastFrame + 1} frames at ${fps} fps`;
}

/** "0.25×", "2×". */
export function formatSpeed(speed: number): string {
  return `${speed}×`;
}

export type ViewerKeyAction = "toggle" | "back" | "forward" | "start";

/** What a key does to the playback when the viewer has the focus; null for any other key. */
export function viewerKeyAction(key: string): ViewerKeyAction | null {
  switch (key) {
    case " ":
      return "toggle";
    case "ArrowLeft":
      return "back";
    case "ArrowRight":
      return "forward";
    case "Home":
      return "start";
    default:
      return null;
  }
}
