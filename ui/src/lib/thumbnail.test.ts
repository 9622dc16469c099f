import { describe, expect, it } from "vitest";
import { pictureRows } from "./thumbnail";

describe("pictureRows", () => {
  it("puts the top row first, as the GPU reads the bottom row first", () => {
    // 1×3, bottom to top: red, green, blue, all opaque.
    const read = new Uint8Array([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255]);
    expect([...pictureRows(read, 1, 3)]).toEqual([0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255]);
  });

  it.each<[string, number[], number[]]>([
    ["an opaque pixel stays", [200, 100, 50, 255], [200, 100, 50, 255]],
    ["an edge pixel gets its colour back from the blend with the clear background", [100, 50, 0, 128], [199, 100, 0, 128]],
    ["a clear pixel is clear black", [0, 0, 0, 0], [0, 0, 0, 0]],
  ])("%s", (_, read, expected) => {
    expect([...pictureRows(new Uint8Array(read), 1, 1)]).toEqual(expected);
  });

  it("keeps each row's pixels in order", () => {
    // 2×2, bottom row then top row.
    const read = new Uint8Array([1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255]);
    expect([...pictureRows(read, 2, 2)].filter((_, i) => i % 4 === 0)).toEqual([3, 4, 1, 2]);
  });
});
