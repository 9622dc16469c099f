// Records as the shell sends them, for the page's tests: a finished job of
// the library and a job's progress event; `over` changes what a test is about.

import type { JobStatus, LibraryEntry, ProgressEvent } from "./types";

export function progressEvent(job_id: string, status: JobStatus, over: Partial<ProgressEvent> = {}): ProgressEvent {
  return {
    job_id,
    status,
    stage: status === "processing" ? "estimating_motion" : null,
    progress: 0.5,
    message: status,
    headline: null,
    hint: null,
    elapsed_seconds: null,
    seconds_left: null,
    estimated: false,
    ...over,
  };
}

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
    elapsed_seconds: 60,
    seconds_left: null,
    estimated: false,
    ended_at_unix_ms: createdAt + 60_000,
    server: null,
    thumbnail: null,
    readable: true,
    ...over,
  };
}
