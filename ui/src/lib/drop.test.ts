import { expect, it } from "vitest";
import { pickDroppedVideos } from "./drop";

it.each<[string[], string[]]>([
  [["/in/notes.txt", "/in/clip.MOV", "/in/walk.mp4"], ["/in/clip.MOV", "/in/walk.mp4"]],
  [["/in/video.mp4.txt"], []],
  [["/in/a.M4v"], ["/in/a.M4v"]],
  [["/in/mp4", "/in/movie.avi", "/in/x.mov "], []],
  [["/my videos/ünïcode.mov"], ["/my videos/ünïcode.mov"]],
  [[], []],
])("drop %j submits %j", (paths, chosen) => {
  expect(pickDroppedVideos(paths)).toEqual(chosen);
});
