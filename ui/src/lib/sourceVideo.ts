// What the source-video pane says when the job's video cannot be shown.

/** The pane's message, with the reason. */
export const cannotPlayText = (reason: string) => `This video cannot be played here: ${reason}`;

// HTMLMediaElement's MediaError codes.
const REASONS: Record<number, string> = {
  1: "loading it was stopped",
  2: "it could not be read",
  3: "it could not be decoded",
  4: "it is not a video this machine can play",
};

/** Why a <video> gave up, from its MediaError: what the code means, and WebKit's own words when it has some. */
export function mediaErrorReason(error: { code: number; message: string } | null): string {
  const reason = (error && REASONS[error.code]) || "it could not be loaded";
  const detail = error?.message.trim();
  return detail ? `${reason} (${detail})` : reason;
}
