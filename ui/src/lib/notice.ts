// What the desktop is told when a job of this run ends while the window is
// out of sight: a finished job and what it made, or a failure and its cause.

import type { CurrentJob } from "./job";

export interface Notice {
  title: string;
  body: string;
}

/** The notice of a job that has just completed or failed; null for any other (a cancel is the user's own doing). */
export function jobEndNotice(job: CurrentJob): Notice | null {
  const video = job.video_path?.split("/").pop() || job.id;
  if (job.status === "completed") return { title: `Finished · ${video}`, body: job.message || "The body is ready" };
  if (job.status === "failed") return { title: `Failed · ${video}`, body: job.headline ?? job.message };
  return null;
}
