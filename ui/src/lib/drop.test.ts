import { expect, it } from "vitest";
import { pickDroppedVideo } from "./drop";

it.each<[string[], string | null]>([
  [["/in/notes.txt", "/in/clip.MOV", "/in/walk.mp4"], "/in/clip.MOV"],
  [["/in/video.mp4.txt"], null],
  [["/in/a.M4v"], "/in/a.M4v"],
  [["/in/mp4", "/in/movie.avi", "/in/x.mov "], null],
  [["/my videos/ünïcode.mov"], "/my videos/ünïcode.mov"],
  [[], null],
])("drop %j submits %s", (paths, chosen) => {
  expect(pickDroppedVideo(paths)).toBe(chosen);
});
