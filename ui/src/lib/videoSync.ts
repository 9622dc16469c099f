// Keeps the job's source video on the viewer's clock: what to do to the
// <video> at one moment, given where the clip is and where the video is.
//
// Measured in WebKitGTK: a playing video keeps to the wall clock as exactly
// as the clock does, and one started with play() runs from that very
// moment; but a seek takes 10–200 ms (more on a busy machine), and so does
// each change of the playback rate, the video falling behind by as much. So
// the video is never sought, nor its rate changed, while it plays: when it
// is off by more than half a frame, or the clock's speed changed, it is
// paused and "cued", sought to where the clock will be a little later, and
// started when the clock gets there. And a video that has reached its end
// cannot be sought back (the seek never ends), so no seek goes further than
// its last frame.

import type { ViewerClock } from "./clock";
import { timeOfFrame } from "./timeline";

/** Where the clip is, at the moment of the decision. */
export interface ClockReading {
  /** The clip's instant, in seconds. */
  time: number;
  /** The instant of the frame the time line names at `time` (the nearest). */
  frameTime: number;
  /** From one of the clip's frames to the next, in seconds. */
  frameSeconds: number;
  playing: boolean;
  speed: number;
}

/** What the <video> says of itself at that moment. */
export interface VideoReading {
  currentTime: number;
  /** NaN until its metadata is in. */
  duration: number;
  paused: boolean;
  seeking: boolean;
  playbackRate: number;
}

export interface SyncSteps {
  /** Whether the video is to stand still on a frame (the clock stands, or has run past the video's end). */
  stand: boolean;
  /** Where to seek, or null to leave the position alone. */
  seekTo: number | null;
  /** The rate to set, or null to leave it. */
  playbackRate: number | null;
  pause: boolean;
  /** In how many seconds to play (0: at once), or null. */
  playIn: number | null;
}

/** How far ahead of the clock a video is cued at first, and at least and at most, in seconds of the clock. */
export const FIRST_CUE_LEAD_SECONDS = 0.25;
export const MIN_CUE_LEAD_SECONDS = 0.1;
export const MAX_CUE_LEAD_SECONDS = 1;

/**
 * How far into a frame a video that stands is put: the video's frame that
 * starts at the clock's frame is then the one shown, and not the one
 * before, however the times are rounded on the way to the decoder.
 */
export const INTO_FRAME_SECONDS = 0.001;

const NOTHING: SyncSteps = { stand: false, seekTo: null, playbackRate: null, pause: false, playIn: null };

export function readClock(clock: ViewerClock): ClockReading {
  return {
    time: clock.time,
    frameTime: timeOfFrame(clock.frame, clock.timing),
    frameSeconds: 1 / clock.timing.fps,
    playing: clock.playing,
    speed: clock.speed,
  };
}

export function readVideo(video: HTMLVideoElement): VideoReading {
  const { currentTime, duration, paused, seeking, playbackRate } = video;
  return { currentTime, duration, paused, seeking, playbackRate };
}

/**
 * The steps that bring the video to the clock. While the clock runs, the
 * video plays with it, at its speed, and is cued `cueLead` seconds of the
 * clock ahead of it when they differ by more than half a frame; while the
 * clock stands (paused, stepped, held by the scrubber), the video stands
 * on the clock's frame; while the clip runs past the video's end, the video
 * stands on its last frame (half a frame short of its end).
 */
export function syncSteps(clock: ClockReading, video: VideoReading, cueLead: number): SyncSteps {
  if (!Number.isFinite(video.duration) || video.duration <= 0) return NOTHING;
  const halfFrame = clock.frameSeconds / 2;
  const lastFrame = Math.max(video.duration - halfFrame, 0);
  const steps: SyncSteps = { ...NOTHING };

  if (!(clock.playing && clock.speed > 0 && clock.time < lastFrame)) {
    const stand = Math.min(Math.max(clock.frameTime, 0) + INTO_FRAME_SECONDS, lastFrame);
    steps.stand = true;
    steps.pause = !video.paused;
    // One seek at a time: the next one, to wherever the clock is by then, when it is done.
    if (!video.seeking && Math.abs(video.currentTime - stand) > INTO_FRAME_SECONDS / 2) steps.seekTo = stand;
    return steps;
  }

  const speed = clock.speed;
  const drift = video.currentTime - clock.time; // > 0: the video is ahead
  const cue = Math.min(clock.time + cueLead * speed, lastFrame);
  const newSpeed = !same(video.playbackRate, speed);
  if (newSpeed) steps.playbackRate = speed;
  if (!video.paused) {
    if (newSpeed || Math.abs(drift) > halfFrame) {
      steps.pause = true;
      steps.seekTo = cue;
    }
    return steps;
  }
  if (video.seeking) return steps; // the cue is on its way
  if (drift >= -halfFrame && drift <= cueLead * speed + halfFrame) {
    // Cued: it starts when the clock reaches its frame.
    steps.playIn = Math.max(drift, 0) / speed;
  } else {
    steps.seekTo = cue;
  }
  return steps;
}

/**
 * The cue lead after a cue whose seek took `seekSeconds`: half-way to twice
 * that (so that one slow seek does not decide it alone), within
 * MIN_CUE_LEAD_SECONDS..MAX_CUE_LEAD_SECONDS. Too short a lead lets the
 * clock pass the cued frame before the seek is done, which cues again.
 */
export function nextCueLead(lead: number, seekSeconds: number): number {
  const wanted = (lead + 2 * seekSeconds) / 2;
  return Math.min(Math.max(wanted, MIN_CUE_LEAD_SECONDS), MAX_CUE_LEAD_SECONDS);
}

// Rates as the <video> hands them back.
const same = (a: number, b: number) => Math.abs(a - b) < 1e-6;
