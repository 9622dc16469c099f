// A finished job of the library as the shell lists it, for the page's tests:
// `over` changes what a test is about.

import type { LibraryEntry } from "./types";

export function libraryEntry(
  id: string,
  over: Partial<LibraryEntry> = {},
  createdAt = 1_765_862_400_000,
): LibraryEntry {
  return {
    id,
    video_path: `/videos/${id}.mp4`,
    engine: "sam3dbody",
    status: "completed",
    stage: "finalizing",
    progress: 1,
    message: "done",
    artifacts: [{ kind: "glb", path: `/data/jobs/${id}/mesh.glb` }],
    created_at_unix_ms: createdAt,
    headline: null,
    hint: null,
    ended_at_unix_ms: createdAt + 60_000,
    server: null,
    thumbnail: null,
    readable: true,
    ...over,
  };
}
