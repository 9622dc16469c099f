const VIDEO_NAME = /\.(mp4|mov|m4v)$/i;

/** The dropped paths that name video files, in the order they came. */
export function pickDroppedVideos(paths: readonly string[]): string[] {
  return paths.filter((p) => VIDEO_NAME.test(p));
}
