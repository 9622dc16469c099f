const VIDEO_NAME = /\.(mp4|mov|m4v)$/i;

/** The first dropped path that names a video file, or null. */
export function pickDroppedVideo(paths: readonly string[]): string | null {
  return paths.find((p) => VIDEO_NAME.test(p)) ?? null;
}
