// The viewer reports its phase in a small JSON file next to the debug
// screenshot path, written through `debug_save_png`.

export type SidePhase = { phase: "loading"; path: string } | { phase: "error"; error: string };

/** "shot.png" gives "shot.json"; any other path (also "shot.PNG") is used as it is. */
export function sideFilePath(screenshotOut: string | null | undefined): string | null {
  if (!screenshotOut) return null;
  return screenshotOut.endsWith(".png") ? screenshotOut.slice(0, -".png".length) + ".json" : screenshotOut;
}

/** The file's content as the list of byte values the command takes. */
export function sideFileBytes(phase: SidePhase): number[] {
  return Array.from(new TextEncoder().encode(JSON.stringify(phase)));
}
