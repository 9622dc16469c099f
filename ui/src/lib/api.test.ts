import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";

// The module installs the shell's hooks on `window` when it loads.
vi.stubGlobal("window", globalThis);
let api: typeof import("./api");
beforeAll(async () => {
  api = await import("./api");
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.stubGlobal("window", globalThis);
});

function reply(status: number, body: BodyInit, type: string) {
  const fetch = vi.fn(async (..._args: unknown[]) => new Response(body, { status, headers: { "Content-Type": type } }));
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

describe("invoke", () => {
  it("posts the arguments as JSON to /ipc/<command>", async () => {
    const fetch = reply(200, '"job_1"', "application/json");
    await expect(api.submitJob("/v/clip.MOV", "gvhmr")).resolves.toBe("job_1");
    expect(fetch).toHaveBeenCalledWith("/ipc/submit_job", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: '{"videoPath":"/v/clip.MOV","engine":"gvhmr"}',
    });
    await api.invoke("app_info");
    expect(fetch.mock.calls[1][1]).toMatchObject({ body: "{}" });
  });

  it.each<[string, number, BodyInit, string, unknown]>([
    ["a JSON record", 200, '{"a":[1,2]}', "application/json", { a: [1, 2] }],
    ["null", 200, "null", "application/json; charset=utf-8", null],
  ])("resolves with %s", async (_, status, body, type, value) => {
    reply(status, body, type);
    await expect(api.invoke("x")).resolves.toEqual(value);
  });

  it("resolves raw bytes as an ArrayBuffer", async () => {
    reply(200, new Uint8Array([0x67, 0x6c, 0x54, 0x46, 0]), "application/octet-stream");
    const bytes = await api.readArtifact("/d/jobs/job_1/mesh.glb");
    expect(bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(bytes)]).toEqual([0x67, 0x6c, 0x54, 0x46, 0]);
  });

  it.each([400, 404, 500])("rejects with the unwrapped error text on status %i", async (status) => {
    reply(status, "path is outside the Movelta data dir", "text/plain");
    await expect(api.invoke("read_artifact", { path: "/etc/passwd" })).rejects.toBe(
      "path is outside the Movelta data dir",
    );
  });

  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ["videos", () => api.openVideoDialog(), '["/v/walk.mp4","/v/run.MOV"]', {
      title: "Choose videos",
      filters: [{ name: "Video", extensions: ["mp4", "mov", "m4v"] }],
      multiple: true,
    }],
    ["body model files", () => api.openBodyModelsDialog(), '["/dl/models_smplx_v1_1.zip","/dl/SMPLX_MALE.npz"]', {
      title: "Choose the SMPL-X body model",
      filters: [{ name: "Body models", extensions: ["npz", "zip"] }],
      multiple: true,
    }],
  ])("asks the shell for %s", async (_, open, answer, request) => {
    const fetch = reply(200, answer, "application/json");
    await expect(open()).resolves.toEqual(JSON.parse(answer));
    expect(fetch.mock.calls[0][0]).toBe("/ipc/__shell_open_file");
    expect(JSON.parse((fetch.mock.calls[0][1] as RequestInit).body as string)).toEqual(request);
  });

  it("adds body models by their paths", async () => {
    const fetch = reply(200, '{"added":["SMPLX_MALE.npz"],"missing":["SMPLX_FEMALE.npz"]}', "application/json");
    await expect(api.addBodyModels(["/dl/SMPLX_MALE.npz"])).resolves.toEqual({
      added: ["SMPLX_MALE.npz"],
      missing: ["SMPLX_FEMALE.npz"],
    });
    expect(fetch.mock.calls[0]).toEqual([
      "/ipc/add_body_models",
      expect.objectContaining({ body: '{"paths":["/dl/SMPLX_MALE.npz"]}' }),
    ]);
  });
});

describe("shell hooks", () => {
  it("delivers events by channel until unlistened", () => {
    const progress: unknown[] = [];
    const bootstrap: unknown[] = [];
    const stop = api.listen("job://progress", (p) => progress.push(p));
    api.listen("runtime://bootstrap", (p) => bootstrap.push(p));
    window.__movelta_event!("job://progress", { job_id: "job_1" });
    window.__movelta_event!("runtime://bootstrap", { step: "models" });
    window.__movelta_event!("other://thing", {});
    stop();
    window.__movelta_event!("job://progress", { job_id: "job_2" });
    expect(progress).toEqual([{ job_id: "job_1" }]);
    expect(bootstrap).toEqual([{ step: "models" }]);
  });

  it("keeps delivering when one handler throws", () => {
    const seen: string[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    const a = api.onDragDrop(() => {
      throw new Error("boom");
    });
    const b = api.onDragDrop((kind, paths) => seen.push(kind + ":" + paths.join(",")));
    window.__movelta_drag!("drop", ["/a.txt", "/b.mov"]);
    a();
    b();
    window.__movelta_drag!("leave", []);
    expect(seen).toEqual(["drop:/a.txt,/b.mov"]);
  });
});
