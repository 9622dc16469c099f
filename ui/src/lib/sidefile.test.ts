import { expect, it } from "vitest";
import { sideFileBytes, sideFilePath } from "./sidefile";

it.each<[string | null | undefined, string | null]>([
  ["/tmp/shot.png", "/tmp/shot.json"],
  ["/tmp/shot.PNG", "/tmp/shot.PNG"],
  ["/tmp/shot", "/tmp/shot"],
  ["/tmp/a.png/shot.jpg", "/tmp/a.png/shot.jpg"],
  [null, null],
  [undefined, null],
])("screenshot path %s gives side file %s", (shot, side) => {
  expect(sideFilePath(shot)).toBe(side);
});

it("writes compact UTF-8 JSON with the members in order", () => {
  const text = (bytes: number[]) => new TextDecoder().decode(new Uint8Array(bytes));
  expect(text(sideFileBytes({ phase: "loading", path: "/d/jobs/é.glb" }))).toBe(
    '{"phase":"loading","path":"/d/jobs/é.glb"}',
  );
  expect(sideFileBytes({ phase: "error", error: "é" }).slice(-4)).toEqual([0xc3, 0xa9, 0x22, 0x7d]);
});
