// The one clock of the viewer: the instant of the clip on show, whether it
// plays, how fast and whether it loops. The render loop feeds it real time
// and poses the body at its instant; the time line's controls and keys move
// it. Anything else that shows the clip (a video beside the body, say)
// follows it through onChange.

import { advance, clampTime, frameAt, NO_MOTION, stepFrames, type Speed, type Timing } from "./timeline";

/**
 * What moved: "advance" as it plays on; "seek" when the instant was set
 * (scrubbed, stepped, back to the start, a new clip); "playback" when it
 * started or stopped, or its speed or looping changed.
 */
export type ClockChange = "advance" | "seek" | "playback";

export class ViewerClock {
  time = 0;
  playing = true;
  speed: Speed = 1;
  loop = true;
  timing: Timing = NO_MOTION;

  private listeners = new Set<(change: ClockChange) => void>();
  // While a scrub holds the clip: whether it played before.
  private resumeAfterScrub: boolean | null = null;

  /** Calls `listener` after every change; returns the way to stop. */
  onChange(listener: (change: ClockChange) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The frame shown now. */
  get frame(): number {
    return frameAt(this.time, this.timing);
  }

  get scrubbing(): boolean {
    return this.resumeAfterScrub !== null;
  }

  /** A new clip starts from its beginning, playing; speed and looping stay as chosen. */
  setClip(timing: Timing): void {
    this.timing = timing;
    this.time = 0;
    this.playing = timing.duration > 0;
    this.resumeAfterScrub = null;
    this.emit("seek");
  }

  /** Real time passed: a playing clip moves on by it, times its speed. */
  tick(seconds: number): void {
    if (!this.playing) return;
    const { time, ended } = advance(this.time, seconds, this.speed, this.loop, this.timing);
    this.time = time;
    if (ended) this.playing = false;
    this.emit(ended ? "playback" : "advance");
  }

  play(): void {
    if (this.playing || this.timing.duration <= 0) return;
    // At the end of a clip that does not loop, playing means from the start again.
    if (!this.loop && this.time >= this.timing.duration) this.time = 0;
    this.playing = true;
    this.emit("playback");
  }

  pause(): void {
    if (!this.playing) return;
    this.playing = false;
    this.emit("playback");
  }

  toggle(): void {
    if (this.playing) this.pause();
    else this.play();
  }

  /** Shows the instant `time` (held within the clip); playing or not stays as it was. */
  seek(time: number): void {
    this.time = clampTime(time, this.timing);
    this.emit("seek");
  }

  /** Stops and moves by whole frames, from the frame shown. */
  step(frames: number): void {
    this.pause();
    this.seek(stepFrames(this.time, frames, this.timing));
  }

  /** A scrub holds the clip still while it lasts, and lets it play on afterwards if it played before. */
  beginScrub(): void {
    if (this.resumeAfterScrub !== null) return;
    this.resumeAfterScrub = this.playing;
    this.pause();
  }

  endScrub(): void {
    if (this.resumeAfterScrub === null) return;
    const resume = this.resumeAfterScrub;
    this.resumeAfterScrub = null;
    // Left at the end of a clip that does not loop, it stays there.
    if (resume && (this.loop || this.time < this.timing.duration)) this.play();
  }

  setSpeed(speed: Speed): void {
    if (speed === this.speed) return;
    this.speed = speed;
    this.emit("playback");
  }

  setLoop(loop: boolean): void {
    if (loop === this.loop) return;
    this.loop = loop;
    this.emit("playback");
  }

  private emit(change: ClockChange): void {
    for (const listener of this.listeners) listener(change);
  }
}
