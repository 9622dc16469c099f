import { expect, it } from "vitest";
import { failureAction, failureDetails, headlineText, hintText } from "./failure";
import type { Failure } from "./failure";
import type { Engine } from "./types";

const failure = (message: string, headline: string | null = null, hint: string | null = null): Failure => ({
  message,
  headline,
  hint,
});

const NO_PERSON = failure(
  "comfy-cli command failed: comfy run\nstderr: ValueError: no valid tracks in pose_data",
  "no person was detected in any frame of the video",
  "try a video where the whole person is in view, or the other engine",
);

it.each<[string, Failure, string, string | null]>([
  ["a headline and a hint", NO_PERSON, "No person was detected in any frame of the video",
   "Try a video where the whole person is in view, or the other engine."],
  ["a hint that ends its own sentence", failure("x", "the disk is full", "free some space. Then run it again."),
   "The disk is full", "Free some space. Then run it again."],
  ["no hint", failure("x", "could not reach 127.0.0.1:9188", null), "Could not reach 127.0.0.1:9188", null],
  ["a blank hint", failure("x", "comfy-cli was ended by SIGTERM", "  "), "Comfy-cli was ended by SIGTERM", null],
  ["no headline: the first line that says something", failure("\n  uv: no space left on device\nmore"), "Uv: no space left on device", null],
  ["nothing at all", failure(""), "It failed without saying why", null],
])("%s", (_, f, headline, hint) => {
  expect(headlineText(f)).toBe(headline);
  expect(hintText(f)).toBe(hint);
});

it.each<[string, Failure, Engine | undefined, string | null]>([
  ["no person found by GVHMR: SAM 3D Body", NO_PERSON, "gvhmr", "Try SAM 3D Body"],
  ["no person found by SAM 3D Body: GVHMR", NO_PERSON, "sam3dbody", "Try GVHMR"],
  ["an engine the record does not name", NO_PERSON, undefined, null],
  ["another cause", failure("x", "the graphics card ran out of memory (CUDA out of memory)", "try a shorter video"), "gvhmr", null],
])("the action for %s", (_, f, engine, label) => {
  const action = failureAction(f, engine);
  expect(action?.label ?? null).toBe(label);
  if (action !== null) expect(action.engine).not.toBe(engine);
});

it.each<[string, Failure, string, string]>([
  ["what failed, the headline, then the whole text", NO_PERSON, "walk.mp4 · GVHMR",
   "walk.mp4 · GVHMR: no person was detected in any frame of the video\n\n" + NO_PERSON.message],
  ["without a headline", failure("uv: no space left on device"), "the runtime install",
   "the runtime install\n\nuv: no space left on device"],
])("the copied details: %s", (_, f, what, text) => {
  expect(failureDetails(f, what)).toBe(text);
});
