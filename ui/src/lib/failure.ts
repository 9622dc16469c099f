// What a failure says to a person: its cause in one sentence, what to try,
// an action the window can take for it, and the whole text to copy.

import { engineLabel, ENGINES } from "./engines";
import type { Engine } from "./types";

/** A failure as the core tells it: the whole text, and its headline and hint where it has them. */
export interface Failure {
  message: string;
  headline: string | null;
  hint: string | null;
}

/** What the window can do about a failure, beside trying again. */
export type FailureAction = { kind: "other-engine"; engine: Engine; label: string };

/** "No person was detected in any frame of the video": the headline as a sentence's start. */
export function headlineText(failure: Failure): string {
  const line = failure.headline ?? firstLine(failure.message) ?? "It failed without saying why";
  return capitalized(line);
}

/** "Try a shorter video, or one of a lower resolution." */
export function hintText(failure: Failure): string | null {
  if (failure.hint === null || failure.hint.trim() === "") return null;
  const hint = capitalized(failure.hint.trim());
  return /[.!?…]$/.test(hint) ? hint : hint + ".";
}

/**
 * The action a job's failure offers: when no person was found, the other
 * engine, which finds people its own way.
 */
export function failureAction(failure: Failure, engine: Engine | undefined): FailureAction | null {
  if (engine === undefined || !failure.headline?.startsWith("no person was detected")) return null;
  const other = ENGINES.find((e) => e.engine !== engine)!.engine;
  return { kind: "other-engine", engine: other, label: `Try ${engineLabel(other)}` };
}

/** The text Copy details puts on the clipboard: what failed, its headline, then the whole text. */
export function failureDetails(failure: Failure, what: string): string {
  const head = [what, failure.headline].filter((t) => t !== null && t !== "").join(": ");
  return `${head}\n\n${failure.message}`;
}

function firstLine(text: string): string | null {
  return text.split("\n").map((l) => l.trim()).find((l) => l !== "") ?? null;
}

function capitalized(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
