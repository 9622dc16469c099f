import { describe, expect, it } from "vitest";
import { afterExport, EXPORT_CANCELLED, exportStatusText, withProgress, type ExportState } from "./exporting";

describe("withProgress", () => {
  it("starts the bar when the first event arrives after the dialog", () => {
    const s = withProgress({ kind: "asking", format: "fbx" }, { fraction: 0.1, message: "starting Blender" });
    expect(s).toEqual({ kind: "running", format: "fbx", fraction: 0.1, message: "starting Blender", cancelling: false });
  });

  it("never moves the bar back, and keeps the last message when an event has none", () => {
    let s: ExportState = { kind: "running", format: "bvh", fraction: 0.6, message: "frames", cancelling: false };
    s = withProgress(s, { fraction: 0.4, message: "" });
    expect(s).toMatchObject({ fraction: 0.6, message: "frames" });
    s = withProgress(s, { fraction: 7, message: "writing" });
    expect(s).toMatchObject({ fraction: 1, message: "writing" });
  });

  it("leaves a finished or dismissed export alone", () => {
    for (const done of [
      { kind: "idle" },
      { kind: "saved", path: "/x/a.fbx" },
      { kind: "failed", message: "no" },
    ] as ExportState[]) {
      expect(withProgress(done, { fraction: 0.5, message: "late" })).toBe(done);
    }
  });
});

describe("afterExport", () => {
  it.each([
    [{ path: null }, { kind: "idle" }],
    [{ path: "/home/me/walk.fbx" }, { kind: "saved", path: "/home/me/walk.fbx" }],
    [{ error: EXPORT_CANCELLED }, { kind: "idle" }],
    [{ error: "FBX export needs Blender" }, { kind: "failed", message: "FBX export needs Blender" }],
  ])("%j leaves %j", (result, state) => {
    expect(afterExport(result)).toEqual(state);
  });
});

describe("exportStatusText", () => {
  it.each<[ExportState, string]>([
    [{ kind: "idle" }, ""],
    [{ kind: "asking", format: "fbx" }, "Choose where to save…"],
    [{ kind: "running", format: "fbx", fraction: 0.426, message: "baking frames", cancelling: false }, "Exporting FBX 43 % · baking frames"],
    [{ kind: "running", format: "bvh", fraction: 0, message: "", cancelling: false }, "Exporting BVH 0 %"],
    [{ kind: "running", format: "fbx", fraction: 0.5, message: "x", cancelling: true }, "Cancelling the FBX export…"],
    [{ kind: "saved", path: "/home/me/walk.bvh" }, "Saved /home/me/walk.bvh"],
  ])("%j says %s", (state, text) => {
    expect(exportStatusText(state)).toBe(text);
  });
});
