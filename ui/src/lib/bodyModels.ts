// GVHMR's body model. Its authors license it to registered users only, so the
// runtime install cannot fetch it: before a GVHMR video is submitted the page
// asks which files are missing, and with any missing the video waits on the
// body-models panel until the user has added them.

import type { AddedBodyModels, BodyModels, Engine } from "./types";

export const BODY_MODEL_SITE = "https://smpl-x.is.tue.mpg.de";

/** Videos held back until the body model is in place. */
export interface WaitingVideo {
  /** In the order they were dropped or chosen. */
  videoPaths: string[];
  /** The engine chosen when the video was dropped or picked. */
  engine: Engine;
  missing: string[];
  /** Where the files go. */
  folder: string;
  /** Files put in place so far. */
  added: string[];
  /** Why the last add failed. */
  error: string | null;
  /**
   * Its panel is on screen. A video dropped while a job runs waits beside
   * it instead: the running job keeps the panel, and a line says the video
   * waits until the user opens its panel.
   */
  shown: boolean;
}

/** Only GVHMR fits the SMPL-X body model; other engines never ask. */
export function needsBodyModels(engine: Engine): boolean {
  return engine === "gvhmr";
}

/**
 * The videos to hold back, or null to submit them now. `reply` is the answer
 * of "body_models", null when asking failed: the videos are submitted then,
 * and their jobs report what is wrong.
 */
export function waitForBodyModels(
  videoPaths: string[],
  engine: Engine,
  reply: BodyModels | null,
  shown = true,
): WaitingVideo | null {
  if (!needsBodyModels(engine) || reply === null || reply.missing.length === 0) return null;
  return { videoPaths, engine, missing: reply.missing, folder: reply.folder, added: [], error: null, shown };
}

/** "walk.mp4 starts", "walk.mp4 and 2 more videos start": what the files let go. */
export function startsText(waiting: WaitingVideo): string {
  const first = waiting.videoPaths[0]?.split("/").pop() ?? "";
  const more = waiting.videoPaths.length - 1;
  if (more === 0) return `${first} starts`;
  return `${first} and ${more} more ${more === 1 ? "video" : "videos"} start`;
}

/** "walk.mp4 waits for the body model", "walk.mp4 and 2 more videos wait …": the line beside a running job. */
export function waitsText(waiting: WaitingVideo): string {
  const first = waiting.videoPaths[0]?.split("/").pop() ?? "";
  const more = waiting.videoPaths.length - 1;
  const who = more === 0 ? `${first} waits` : `${first} and ${more} more ${more === 1 ? "video" : "videos"} wait`;
  return `${who} for GVHMR's body model`;
}

/** What adding the chosen files gave: the reply, or the error text. */
export type AddOutcome = { reply: AddedBodyModels } | { error: string };

/**
 * The waiting video after an add: null when nothing is missing any more (the
 * video is submitted now), else still waiting, with what is missing or why
 * the add failed.
 */
export function afterAdding(waiting: WaitingVideo, outcome: AddOutcome): WaitingVideo | null {
  if ("error" in outcome) return { ...waiting, error: outcome.error };
  if (outcome.reply.missing.length === 0) return null;
  const added = [...waiting.added, ...outcome.reply.added.filter((name) => !waiting.added.includes(name))];
  return { ...waiting, missing: outcome.reply.missing, added, error: null };
}

/** The panel's line on the files: what is missing, and after an add what came in. */
export function missingText(waiting: WaitingVideo): string {
  const missing = waiting.missing.join(", ");
  if (waiting.added.length === 0) return "Missing: " + missing;
  return "Added: " + waiting.added.join(", ") + "\nStill missing: " + missing;
}
