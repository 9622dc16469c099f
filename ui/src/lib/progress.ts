// How far a job is, in words a person reads.

/** "45%": the whole percent reached, 100% only once there. */
export function percentText(progress: number): string {
  const clamped = Math.min(1, Math.max(0, Number.isFinite(progress) ? progress : 0));
  return `${Math.floor(clamped * 100 + 1e-6)}%`;
}
