import { describe, expect, it } from "vitest";
import { PictureCache } from "./pictureCache";

// A cache of two whose reads answer "<path>#<n>" (the n-th read) and note what went.
function cache() {
  let reads = 0;
  const disposed: string[] = [];
  const pictures = new PictureCache<string>(2, (v) => disposed.push(v));
  const read = (path: string) => pictures.get(path, async () => `${path}#${++reads}`);
  return { pictures, read, disposed, reads: () => reads };
}

describe("PictureCache", () => {
  it("reads a picture once and keeps it", async () => {
    const c = cache();
    expect(await c.read("a")).toBe("a#1");
    expect(await c.read("a")).toBe("a#1");
    expect(c.pictures.peek("a")).toBe("a#1");
    expect(c.reads()).toBe(1);
  });

  it("shares one read among the rows asking while it runs", async () => {
    const c = cache();
    const both = await Promise.all([c.read("a"), c.read("a")]);
    expect(both).toEqual(["a#1", "a#1"]);
    expect(c.reads()).toBe(1);
  });

  it("lets the least recently used picture go past its capacity", async () => {
    const c = cache();
    await c.read("a");
    await c.read("b");
    c.pictures.peek("a");
    await c.read("c");
    expect(c.disposed).toEqual(["b#2"]);
    expect(c.pictures.peek("b")).toBeUndefined();
    expect([c.pictures.peek("a"), c.pictures.peek("c")]).toEqual(["a#1", "c#3"]);
  });

  it("keeps no failed read: the next ask reads again", async () => {
    const pictures = new PictureCache<string>(2, () => {});
    await expect(pictures.get("a", () => Promise.reject(new Error("gone")))).rejects.toThrow("gone");
    expect(pictures.peek("a")).toBeUndefined();
    expect(await pictures.get("a", async () => "a#2")).toBe("a#2");
  });
});
