import { afterEach, describe, expect, it, vi } from "vitest";
import type { DragHandler, DragKind, EventChannel } from "./api";
import type { WaitingVideo } from "./bodyModels";
import type { Failure } from "./failure";
import { FIRST_SCREEN_OF_JOBS, Session } from "./session.svelte";
import { libraryEntry, progressEvent } from "./testEntries";
import type { Bridge } from "./session.svelte";
import type {
  InstallPlan,
  AddedBodyModels,
  AppInfo,
  BodyModels,
  Engine,
  Job,
  JobStatus,
  LibraryEntry,
  ProgressEvent,
  RuntimeState,
  RuntimeStatus,
  SettingsRecord,
} from "./types";

const DATA_DIR = "/home/ada/.config/Movelta";
const FOLDER = `${DATA_DIR}/comfy/ComfyUI/models/motion_capture/body_models`;
const ALL = ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"];
const glbOf = (id: string) => `${DATA_DIR}/jobs/${id}/mesh.glb`;

const APP: AppInfo = {
  data_dir: DATA_DIR,
  comfy_cli_version: "1.19.0",
  comfy_core_version: "0.34.2",
  auto_glb: null,
  screenshot_out: null,
};

const READY: RuntimeStatus = {
  comfy_cli_installed: true,
  workspace_provisioned: true,
  server_running: false,
  server_url: null,
  comfy_cli_version: "1.19.0",
  device: "cpu",
  remote: null,
};
const NOT_INSTALLED: RuntimeStatus = { ...READY, comfy_cli_installed: false, workspace_provisioned: false, device: null };
const PLAN: InstallPlan = {
  data_dir: "/home/u/.config/Movelta",
  comfy_cli: true,
  workspace: true,
  node_packs: ["ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"],
  model_files: 5,
  model_bytes: 9_997_935_725,
  device: "cpu",
};

const SETTINGS: SettingsRecord = {
  default_engine: null,
  comfy_url: null,
  blender: null,
  file: "/data/Movelta/settings.json",
  problem: null,
  comfy_url_variable: null,
  blender_variable: null,
};

const entry = (id: string, over: Partial<LibraryEntry> = {}): LibraryEntry =>
  libraryEntry(id, { artifacts: [{ kind: "glb", path: glbOf(id) }], ...over });

const progress = (job_id: string, status: JobStatus, fraction: number, message: string = status): ProgressEvent =>
  progressEvent(job_id, status, { progress: fraction, message });

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Every reply the fake shell has given, and what they led to, is in place
// once the timer queue comes round: the fakes answer in microtasks.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A stand-in for the shell: commands answer from its library of jobs (newest
 * first) or as a test sets them; events and drags reach what listens.
 */
function fakeShell() {
  const channels = new Map<EventChannel, Set<(payload: unknown) => void>>();
  const drags = new Set<DragHandler>();
  let jobs: LibraryEntry[] = [];
  let focused = true;
  const commands = {
    appInfo: vi.fn<Bridge["appInfo"]>(async () => APP),
    runtimeStatus: vi.fn<Bridge["runtimeStatus"]>(async () => READY),
    runtimeState: vi.fn<Bridge["runtimeState"]>(async () => ({ state: "idle", job_id: null, remote: null })),
    runtimeInstall: vi.fn<Bridge["runtimeInstall"]>(async () => READY),
    installPlan: vi.fn<Bridge["installPlan"]>(async () => PLAN),
    failureHeadline: vi.fn<Bridge["failureHeadline"]>(async (message) => ({ headline: message.split("\n")[0], hint: null })),
    submitJob: vi.fn<Bridge["submitJob"]>(async () => "job_7"),
    jobStatus: vi.fn<Bridge["jobStatus"]>(async () => null),
    cancelJob: vi.fn<Bridge["cancelJob"]>(async () => null),
    bodyModels: vi.fn<Bridge["bodyModels"]>(async () => ({ missing: [], folder: FOLDER })),
    addBodyModels: vi.fn<Bridge["addBodyModels"]>(async () => ({ added: ALL, missing: [] })),
    libraryList: vi.fn<Bridge["libraryList"]>(async (limit) => jobs.slice(0, limit)),
    libraryDelete: vi.fn<Bridge["libraryDelete"]>(async () => null),
    revealPath: vi.fn<Bridge["revealPath"]>(async () => null),
    saveThumbnail: vi.fn<Bridge["saveThumbnail"]>(async () => null),
    openVideoDialog: vi.fn<Bridge["openVideoDialog"]>(async () => null),
    openBodyModelsDialog: vi.fn<Bridge["openBodyModelsDialog"]>(async () => ["/dl/models_smplx_v1_1.zip"]),
    settings: vi.fn<Bridge["settings"]>(async () => SETTINGS),
    saveSettings: vi.fn<Bridge["saveSettings"]>(async (change) => ({ ...SETTINGS, ...change }) as SettingsRecord),
    openLink: vi.fn<Bridge["openLink"]>(async () => null),
    notify: vi.fn<Bridge["notify"]>(async () => null),
  };
  // Each command answers with a promise of its own rather than the mock's,
  // which the mock watches: a failure the session leaves unhandled is
  // reported as one.
  const answers = Object.fromEntries(
    Object.entries(commands).map(([name, mock]) => {
      const call = mock as (...args: unknown[]) => Promise<unknown>;
      return [name, (...args: unknown[]) => call(...args).then((value) => value)];
    }),
  );
  return {
    /** The library, newest first. */
    get jobs() {
      return jobs;
    },
    set jobs(list: LibraryEntry[]) {
      jobs = list;
    },
    commands,
    bridge: {
      ...answers,
      listen<T>(channel: EventChannel, handler: (payload: T) => void) {
        const set = channels.get(channel) ?? new Set();
        channels.set(channel, set);
        const entry = handler as (payload: unknown) => void;
        set.add(entry);
        return () => void set.delete(entry);
      },
      onDragDrop(handler: DragHandler) {
        drags.add(handler);
        return () => void drags.delete(handler);
      },
      windowFocused: () => focused,
    } as Bridge,
    /** Whether the window has the user's attention. */
    set focused(value: boolean) {
      focused = value;
    },
    send(channel: EventChannel, payload: unknown) {
      for (const handler of channels.get(channel) ?? []) handler(payload);
    },
    drag(kind: DragKind, paths: string[] = []) {
      for (const handler of drags) handler(kind, paths);
    },
  };
}

/** A session started on a fake shell holding `jobs`, its first readings done. */
async function started(jobs: LibraryEntry[] = []) {
  const shell = fakeShell();
  shell.jobs = jobs;
  const session = new Session(shell.bridge);
  const stop = session.start();
  await settle();
  shell.commands.libraryList.mockClear();
  return { shell, session, stop };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe("start", () => {
  const jobs = (count: number) => Array.from({ length: count }, (_, i) => entry(`job_${1000 - i}`));

  it.each<[string, LibraryEntry[] | Error, LibraryEntry[] | Error | null, number]>([
    ["a library shorter than a screen is read once", jobs(3), null, 3],
    ["a screenful is read again whole", jobs(FIRST_SCREEN_OF_JOBS), jobs(FIRST_SCREEN_OF_JOBS + 5), 45],
    ["the whole library failing to read keeps the screenful", jobs(FIRST_SCREEN_OF_JOBS), new Error("gone"), 40],
    ["a failed reading leaves the list empty, and it is not read again", new Error("busy disk"), null, 0],
  ])("%s", async (_, first, whole, listed) => {
    const shell = fakeShell();
    const readings = [first, whole].filter((r) => r !== null);
    for (const reading of readings) {
      if (reading instanceof Error) shell.commands.libraryList.mockRejectedValueOnce(reading);
      else shell.commands.libraryList.mockResolvedValueOnce(reading);
    }
    vi.spyOn(Date, "now").mockReturnValue(1_765_900_000_000);
    const listedWhenShown: number[] = [];
    const session = new Session(shell.bridge, () => listedWhenShown.push(session.library.length));
    const readAtStart = session.libraryReadAt;
    vi.spyOn(Date, "now").mockReturnValue(1_765_900_001_000);
    session.start();
    await settle();

    expect(shell.commands.libraryList.mock.calls).toEqual(
      readings.map((_, i) => [i === 0 ? FIRST_SCREEN_OF_JOBS : undefined]),
    );
    // Told once, with the first reading in place.
    expect(listedWhenShown).toEqual([first instanceof Error ? 0 : first.length]);
    expect(session.library.map((e) => e.id)).toEqual(jobs(listed).map((e) => e.id));
    expect(session.libraryReadAt).toBe(first instanceof Error ? readAtStart : 1_765_900_001_000);
  });

  it.each<[string, AppInfo | Error, RuntimeStatus | Error, string | null]>([
    ["with the body the app names", { ...APP, auto_glb: glbOf("job_1") }, READY, glbOf("job_1")],
    ["with the viewer empty", APP, READY, null],
    ["with nothing known when the shell does not answer", new Error("no app"), new Error("no runtime"), null],
  ])("reads the app and the runtime: %s", async (_, app, runtime, glb) => {
    const shell = fakeShell();
    if (app instanceof Error) shell.commands.appInfo.mockRejectedValue(app);
    else shell.commands.appInfo.mockResolvedValue(app);
    if (runtime instanceof Error) shell.commands.runtimeStatus.mockRejectedValue(runtime);
    else shell.commands.runtimeStatus.mockResolvedValue(runtime);
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    expect(session.appInfo).toEqual(app instanceof Error ? null : app);
    expect(session.runtimeStatus).toEqual(runtime instanceof Error ? null : runtime);
    expect(session.glbPath).toBe(glb);
  });

  it.each<[string, boolean, RuntimeState["state"]]>([
    ["reads the runtime's state, then follows its channel", false, "running"],
    ["a state sent before the reading came is not undone by it", true, "running"],
  ])("%s", async (_, early, shown) => {
    const shell = fakeShell();
    const reading = deferred<RuntimeState>();
    shell.commands.runtimeState.mockReturnValueOnce(reading.promise);
    const session = new Session(shell.bridge);
    session.start();
    const running: RuntimeState = { state: "running", job_id: "job_7", remote: null };
    if (early) shell.send("runtime://state", running);
    reading.resolve({ state: "idle", job_id: null, remote: null });
    await settle();
    if (!early) {
      expect(session.runtimeState?.state).toBe("idle");
      shell.send("runtime://state", running);
    }
    expect(session.runtimeState?.state).toBe(shown);
    shell.send("runtime://state", { state: "ready", job_id: null, remote: null });
    expect(session.runtimeState?.state).toBe("ready");
  });

  it("stops hearing the shell once stopped", async () => {
    const { shell, session, stop } = await started();
    stop();
    shell.send("job://progress", progress("job_1", "processing", 0.5));
    shell.send("runtime://bootstrap", { step: "models", message: "models", fraction: 0.5 });
    shell.drag("over");
    await settle();
    expect(shell.commands.libraryList).not.toHaveBeenCalled();
    expect([session.currentJob, session.bootstrapProgress, session.isDragging]).toEqual([null, null, false]);
  });
});

describe("a job", () => {
  it("follows its submission and progress events to its body in the viewer", async () => {
    const { shell, session } = await started([entry("job_3")]);
    session.selectedEngine = "sam3dbody";
    session.glbPath = glbOf("job_3");
    session.errorText = "an older error";
    const submitted = deferred<string>();
    shell.commands.submitJob.mockReturnValueOnce(submitted.promise);

    const submitting = session.submit("/videos/walk.mp4");
    await settle();
    // Until the shell replies, the job is the page's own and the viewer is empty.
    expect(session.currentJob).toMatchObject({ id: "", video_path: "/videos/walk.mp4", engine: "sam3dbody", status: "queued" });
    expect([session.glbPath, session.busy, session.errorText]).toEqual([null, true, null]);
    shell.jobs = [entry("job_7", { status: "queued", progress: 0, artifacts: [] }), ...shell.jobs];
    submitted.resolve("job_7");
    await submitting;
    await settle();
    expect(shell.commands.submitJob.mock.calls).toEqual([["/videos/walk.mp4", "sam3dbody"]]);
    expect(session.currentJob?.id).toBe("job_7");
    expect(session.library.map((e) => e.id)).toEqual(["job_7", "job_3"]);

    // A listed job's row follows its events without the list being read.
    shell.send("job://progress", progress("job_7", "processing", 0.6, "fitting"));
    shell.send("job://progress", progress("job_7", "processing", 0.7, "second run"));
    shell.send("job://progress", progress("job_9", "processing", 0.9));
    expect(session.currentJob).toMatchObject({ status: "processing", progress: 0.7, message: "second run" });
    expect(session.library[0]).toMatchObject({ status: "processing", progress: 0.7, message: "second run" });
    // Another job, not listed yet, has the list read.
    expect(shell.commands.libraryList).toHaveBeenCalledTimes(2);

    const done: Job = entry("job_7", { video_path: "/videos/walk.mp4" });
    shell.commands.jobStatus.mockResolvedValueOnce(done);
    shell.send("job://progress", progress("job_7", "completed", 1));
    await settle();
    expect(shell.commands.jobStatus.mock.calls).toEqual([["job_7"]]);
    expect(session.currentJob).toEqual(done);
    expect([session.glbPath, session.busy, session.finished, session.openId]).toEqual([glbOf("job_7"), false, true, "job_7"]);
  });

  it.each<[string, JobStatus, Job | null | string, string | null, JobStatus]>([
    [
      "a failed job's record replaces its events",
      "failed",
      entry("job_7", { status: "failed", message: "no person", artifacts: [] }),
      null,
      "failed",
    ],
    ["a record the shell no longer has leaves the events' job", "completed", null, null, "completed"],
    ["a record the shell cannot read leaves the events' job", "completed", "job.json: unexpected end", null, "completed"],
    ["a cancelled job is not asked for", "cancelled", null, null, "cancelled"],
  ])("%s", async (_, status, record, glb, shownStatus) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    await session.submit("/videos/walk.mp4");
    if (typeof record === "string") shell.commands.jobStatus.mockRejectedValue(record);
    else shell.commands.jobStatus.mockResolvedValue(record);
    shell.send("job://progress", progress("job_7", status, 1));
    await settle();
    expect(shell.commands.jobStatus).toHaveBeenCalledTimes(status === "cancelled" ? 0 : 1);
    expect(session.currentJob?.status).toBe(shownStatus);
    expect(session.glbPath).toBe(glb);
  });

  it("says why a submission failed and goes back to the drop zone", async () => {
    const { shell, session } = await started();
    session.errorText = "an older error";
    session.selectedEngine = "sam3dbody";
    shell.commands.submitJob.mockRejectedValueOnce("video is 3 GB; the limit is 2 GB");
    await session.submit("/videos/long.mov");
    expect([session.errorText, session.currentJob]).toEqual(["video is 3 GB; the limit is 2 GB", null]);
    expect(shell.commands.libraryList).not.toHaveBeenCalled();
  });

  it.each<[string, string | null, JobStatus, string | null]>([
    ["a job on screen is cancelling until its end is reported", null, "cancelled", null],
    ["a refused cancel is said, and the job goes on", "job `job_7` has already ended", "processing", "job `job_7` has already ended"],
  ])("%s", async (_, refusal, status, error) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    await session.submit("/videos/walk.mp4");
    shell.send("job://progress", progress("job_7", "processing", 0.4));
    const answer = deferred<null>();
    shell.commands.cancelJob.mockReturnValueOnce(answer.promise);
    const cancelling = session.cancelJob();
    expect(session.selected?.cancelling).toBe(true);
    // Asked once, however often Cancel is pressed meanwhile.
    void session.cancelJob();
    if (refusal !== null) answer.reject(refusal);
    else answer.resolve(null);
    await cancelling;
    expect(shell.commands.cancelJob.mock.calls).toEqual([["job_7"]]);
    expect(session.selected?.cancelling).toBe(refusal === null);
    expect(session.errorText).toBe(error);
    if (refusal === null) shell.send("job://progress", progress("job_7", "cancelled", 0.4, "cancelled while estimating motion"));
    expect(session.selected?.job).toMatchObject({ id: "job_7", status });
    expect(session.selected?.cancelling).toBe(false);
  });

  it("cancels a job waiting in the queue by its row", async () => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    shell.commands.submitJob.mockResolvedValueOnce("job_7").mockResolvedValueOnce("job_8");
    await session.submit("/videos/walk.mp4");
    await session.submit("/videos/run.mp4");
    const waiting = session.queue.find((q) => q.job.id === "job_8")!;
    await session.cancelJob(waiting.key);
    expect(shell.commands.cancelJob.mock.calls).toEqual([["job_8"]]);
    shell.send("job://progress", progress("job_8", "cancelled", 0, "cancelled before it started"));
    expect(session.queue.map((q) => [q.job.id, q.job.status, q.cancelling])).toEqual([
      ["job_7", "queued", false],
      ["job_8", "cancelled", false],
    ]);
  });
});

describe("a video arriving", () => {
  it.each<[string, [DragKind, string[]][], boolean, string[]]>([
    ["a drag over the window lights the drop zone", [["enter", []], ["over", ["/v/a.mov"]]], true, []],
    ["a drag that leaves puts it out", [["over", []], ["leave", []]], false, []],
    ["the dropped videos are submitted in order", [["over", []], ["drop", ["/v/notes.txt", "/v/clip.MOV", "/v/b.mp4"]]], false, ["/v/clip.MOV", "/v/b.mp4"]],
    ["a drop without a video submits nothing", [["over", []], ["drop", ["/v/notes.txt"]]], false, []],
  ])("%s", async (_, steps, dragging, submitted) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    for (const [kind, paths] of steps) shell.drag(kind, paths);
    await settle();
    expect(session.isDragging).toBe(dragging);
    expect(shell.commands.submitJob.mock.calls).toEqual(submitted.map((path) => [path, "sam3dbody"]));
  });

  it.each<[string, string[] | null | Error, string[]]>([
    ["a chosen video is submitted", ["/v/walk.mp4"], ["/v/walk.mp4"]],
    ["several chosen are submitted in order", ["/v/b.mov", "/v/a.mp4"], ["/v/b.mov", "/v/a.mp4"]],
    ["a dismissed dialog submits nothing", null, []],
    ["a dialog that failed submits nothing", new Error("no portal"), []],
  ])("from the dialog: %s", async (_, answer, submitted) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    if (answer instanceof Error) shell.commands.openVideoDialog.mockRejectedValueOnce(answer);
    else shell.commands.openVideoDialog.mockResolvedValueOnce(answer);
    await session.chooseVideos();
    expect(shell.commands.submitJob.mock.calls).toEqual(submitted.map((path) => [path, "sam3dbody"]));
  });

  // A queue whose jobs have all ended makes way for the next: those are in the Recent list.
  it.each<[string, JobStatus | null, string, boolean]>([
    ["on an idle screen the first of them goes on screen", null, "/v/a.mp4", false],
    ["a job running keeps the screen and its row", "processing", "/v/walk.mp4", true],
    ["a job waiting keeps the screen and its row", "queued", "/v/walk.mp4", true],
    ["a job that ended gives the screen and the queue to them", "completed", "/v/a.mp4", false],
    ["a job that failed too", "failed", "/v/a.mp4", false],
  ])("videos arriving: %s", async (_, first, shown, kept) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    if (first !== null) {
      await session.submit("/v/walk.mp4");
      shell.send("job://progress", progress("job_7", first, 0.3));
      await settle();
    }
    session.glbPath = "/shown.glb";
    shell.commands.submitJob.mockResolvedValueOnce("job_8").mockResolvedValueOnce("job_9");
    shell.drag("drop", ["/v/a.mp4", "/v/b.mov"]);
    await settle();
    expect(session.queue.map((q) => [q.job.id, q.job.video_path])).toEqual([
      ...(kept ? [["job_7", "/v/walk.mp4"]] : []),
      ["job_8", "/v/a.mp4"],
      ["job_9", "/v/b.mov"],
    ]);
    expect(session.currentJob?.video_path).toBe(shown);
    // The viewer is emptied for the job it will show.
    expect(session.glbPath).toBe(shown === "/v/a.mp4" ? null : "/shown.glb");
  });
});

describe("the body model", () => {
  const waitingFor = (videoPath: string, missing = ALL): WaitingVideo => ({
    videoPaths: [videoPath],
    engine: "gvhmr",
    missing,
    folder: FOLDER,
    added: [],
    error: null,
    shown: true,
  });

  it.each<[string, Engine, BodyModels | Error | undefined, WaitingVideo | null]>([
    ["a GVHMR video waits while files are missing", "gvhmr", { missing: ALL, folder: FOLDER }, waitingFor("/v/walk.mp4")],
    ["a GVHMR video is submitted with every file in place", "gvhmr", { missing: [], folder: FOLDER }, null],
    ["a GVHMR video is submitted when the shell cannot say", "gvhmr", new Error("no answer"), null],
    ["a SAM 3D Body video is submitted without asking", "sam3dbody", undefined, null],
  ])("%s", async (_, engine, reply, waiting) => {
    const { shell, session } = await started();
    if (reply instanceof Error) shell.commands.bodyModels.mockRejectedValueOnce(reply);
    else if (reply !== undefined) shell.commands.bodyModels.mockResolvedValueOnce(reply);
    session.selectedEngine = engine;
    await session.submit("/v/walk.mp4");
    expect(shell.commands.bodyModels).toHaveBeenCalledTimes(reply === undefined ? 0 : 1);
    expect(session.waitingVideo).toEqual(waiting);
    expect(shell.commands.submitJob.mock.calls).toEqual(waiting === null ? [["/v/walk.mp4", engine]] : []);
    expect(session.currentJob?.video_path ?? null).toBe(waiting === null ? "/v/walk.mp4" : null);
  });

  it.each<[string, string[] | null, AddedBodyModels | string | undefined, WaitingVideo | null]>([
    ["a dismissed dialog keeps it waiting", null, undefined, waitingFor("/v/walk.mp4")],
    ["a dialog with nothing chosen keeps it waiting", [], undefined, waitingFor("/v/walk.mp4")],
    [
      "some of the files keep it waiting for the rest",
      ["/dl/SMPLX_MALE.npz"],
      { added: ["SMPLX_MALE.npz"], missing: ["SMPLX_FEMALE.npz", "SMPLX_NEUTRAL.npz"] },
      { ...waitingFor("/v/walk.mp4", ["SMPLX_FEMALE.npz", "SMPLX_NEUTRAL.npz"]), added: ["SMPLX_MALE.npz"] },
    ],
    [
      "a failed add keeps it waiting with the reason",
      ["/dl/notes.txt"],
      "/dl/notes.txt: not a body model file",
      { ...waitingFor("/v/walk.mp4"), error: "/dl/notes.txt: not a body model file" },
    ],
    ["every file in place submits it", ["/dl/models_smplx_v1_1.zip"], { added: ALL, missing: [] }, null],
  ])("adding files: %s", async (_, chosen, reply, waiting) => {
    const { shell, session } = await started();
    shell.commands.bodyModels.mockResolvedValueOnce({ missing: ALL, folder: FOLDER });
    await session.submit("/v/walk.mp4");
    // The video goes with the engine it was dropped for.
    session.selectedEngine = "sam3dbody";
    shell.commands.openBodyModelsDialog.mockResolvedValueOnce(chosen);
    const addingWhileAsked: boolean[] = [];
    shell.commands.addBodyModels.mockImplementationOnce(async () => {
      addingWhileAsked.push(session.addingBodyModels);
      if (typeof reply === "string") throw reply;
      return reply!;
    });
    await session.addBodyModels();
    expect(shell.commands.addBodyModels.mock.calls).toEqual(reply === undefined ? [] : [[chosen]]);
    expect(addingWhileAsked).toEqual(reply === undefined ? [] : [true]);
    expect(session.addingBodyModels).toBe(false);
    expect(session.waitingVideo).toEqual(waiting);
    expect(shell.commands.submitJob.mock.calls).toEqual(waiting === null ? [["/v/walk.mp4", "gvhmr"]] : []);
  });

  it("a GVHMR video dropped while a job runs waits beside it; the running job keeps the panel", async () => {
    const { shell, session } = await started();
    shell.commands.submitJob.mockResolvedValueOnce("job_7").mockResolvedValueOnce("job_8");
    session.selectedEngine = "sam3dbody";
    await session.submit("/v/walk.mp4");
    shell.send("job://progress", progress("job_7", "processing", 0.2, "estimating_motion"));
    shell.commands.bodyModels.mockResolvedValueOnce({ missing: ALL, folder: FOLDER });
    session.selectedEngine = "gvhmr";
    await session.submit("/v/run.mov");
    expect(session.waitingVideo).toEqual({ ...waitingFor("/v/run.mov"), shown: false });
    expect(session.currentJob?.id).toBe("job_7");
    // The library opens in the panel as usual meanwhile, and the queue's rows too.
    session.startOver();
    session.selectJob(session.queue[0].key);
    expect(session.currentJob?.id).toBe("job_7");
    // Opened from its line, it takes the panel and keeps it through an add.
    session.showWaitingVideo();
    expect(session.waitingVideo?.shown).toBe(true);
    shell.commands.openBodyModelsDialog.mockResolvedValueOnce(["/dl/SMPLX_MALE.npz"]);
    shell.commands.addBodyModels.mockResolvedValueOnce({ added: ["SMPLX_MALE.npz"], missing: ALL.slice(0, 1) });
    await session.addBodyModels();
    expect(session.waitingVideo?.shown).toBe(true);
    // Every file in place: it queues behind the running job, which stays on screen.
    shell.commands.openBodyModelsDialog.mockResolvedValueOnce(["/dl/SMPLX_FEMALE.npz"]);
    shell.commands.addBodyModels.mockResolvedValueOnce({ added: ["SMPLX_FEMALE.npz"], missing: [] });
    await session.addBodyModels();
    expect(session.waitingVideo).toBeNull();
    expect(shell.commands.submitJob.mock.calls.at(-1)).toEqual(["/v/run.mov", "gvhmr"]);
    expect(session.currentJob?.id).toBe("job_7");
  });

  it("an add that ends after another video was dropped leaves that one waiting", async () => {
    const { shell, session } = await started();
    shell.commands.bodyModels.mockResolvedValue({ missing: ALL, folder: FOLDER });
    await session.submit("/v/walk.mp4");
    const added = deferred<AddedBodyModels>();
    shell.commands.addBodyModels.mockReturnValueOnce(added.promise);
    const adding = session.addBodyModels();
    await settle();
    shell.drag("drop", ["/v/run.mov"]);
    await settle();
    added.resolve({ added: ALL, missing: [] });
    await adding;
    expect(session.waitingVideo).toEqual(waitingFor("/v/run.mov"));
    expect(shell.commands.submitJob).not.toHaveBeenCalled();
  });
});

describe("the runtime install", () => {
  it.each<[string, RuntimeStatus | Error, boolean, InstallPlan | null]>([
    ["a missing runtime: the plan is read for the first-run screen", NOT_INSTALLED, true, PLAN],
    ["an installed one: nothing to plan", READY, false, null],
    ["no status: nothing to plan", new Error("no runtime"), false, null],
  ])("%s", async (_, status, asked, plan) => {
    const shell = fakeShell();
    if (status instanceof Error) shell.commands.runtimeStatus.mockRejectedValue(status);
    else shell.commands.runtimeStatus.mockResolvedValue(status);
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    expect(shell.commands.installPlan).toHaveBeenCalledTimes(asked ? 1 : 0);
    expect(session.installPlan).toEqual(plan);
  });

  it("a plan that cannot be read leaves the screen without it", async () => {
    const shell = fakeShell();
    shell.commands.runtimeStatus.mockResolvedValue(NOT_INSTALLED);
    shell.commands.installPlan.mockRejectedValue("command `install_plan` not found");
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    expect(session.installPlan).toBeNull();
    expect(session.errorText).toBeNull();
  });

  const told = { headline: "the disk is full (No space left on device)", hint: "free some space on the disk" };

  it.each<[string, RuntimeStatus | string, RuntimeStatus, Failure | null]>([
    ["ends with the runtime's new status", READY, READY, null],
    [
      "says why it failed, headed",
      "comfy-cli command failed: comfy install\nstderr: No space left on device",
      NOT_INSTALLED,
      { message: "comfy-cli command failed: comfy install\nstderr: No space left on device", ...told },
    ],
  ])("%s", async (_, reply, status, failure) => {
    const shell = fakeShell();
    shell.commands.runtimeStatus.mockResolvedValue(NOT_INSTALLED);
    shell.commands.failureHeadline.mockResolvedValue(told);
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    session.installFailure = { message: "an older failure", headline: "an older failure", hint: null };
    const install = deferred<RuntimeStatus>();
    shell.commands.runtimeInstall.mockReturnValueOnce(install.promise);
    const installing = session.installRuntime();
    // Tried again: the old failure goes.
    expect(session.installFailure).toBeNull();
    expect(session.bootstrapProgress).toEqual({ step: "comfy_cli", message: "starting…", fraction: 0 });
    const report = { step: "node_packs", message: "installing node packs", fraction: 0.5 };
    shell.send("runtime://bootstrap", report);
    expect(session.bootstrapProgress).toEqual(report);
    if (typeof reply === "string") install.reject(reply);
    else install.resolve(reply);
    await installing;
    expect(session.bootstrapProgress).toBeNull();
    expect(session.runtimeStatus).toEqual(status);
    expect(session.installFailure).toEqual(failure);
    expect(shell.commands.failureHeadline.mock.calls).toEqual(failure === null ? [] : [[failure.message]]);
    expect(session.errorText).toBeNull();
    // An install that succeeded is said so until the first video comes.
    expect(session.justInstalled).toBe(failure === null);
    await session.submit("/v/walk.mp4");
    expect(session.justInstalled).toBe(false);
  });

  it("a failure whose headline cannot be had says its text alone", async () => {
    const { shell, session } = await started();
    shell.commands.runtimeInstall.mockRejectedValueOnce("uv: exit status 2");
    shell.commands.failureHeadline.mockRejectedValueOnce("command `failure_headline` not found");
    await session.installRuntime();
    await settle();
    expect(session.installFailure).toEqual({ message: "uv: exit status 2", headline: null, hint: null });
  });
});

describe("trying a job again", () => {
  it.each<[string, Engine | undefined, Engine]>([
    ["with its own engine", undefined, "gvhmr"],
    ["with the other engine", "sam3dbody", "sam3dbody"],
  ])("%s: a new job of the same video, on screen in its place", async (_, engine, submitted) => {
    const { shell, session } = await started();
    session.selectedEngine = "gvhmr";
    shell.commands.submitJob.mockResolvedValueOnce("job_7").mockResolvedValueOnce("job_8").mockResolvedValueOnce("job_9");
    await session.submit("/v/walk.mp4", "/v/run.mov");
    shell.send("job://progress", { ...progress("job_7", "failed", 0.3, "no valid tracks"), headline: "no person was detected" });
    // The header's switch says another engine now: the job's own counts.
    session.selectedEngine = "sam3dbody";
    await session.retry(engine);
    expect(shell.commands.submitJob.mock.calls.at(-1)).toEqual(["/v/walk.mp4", submitted]);
    // On screen at once, though the second video waits still: the failure is gone from the panel.
    expect(session.currentJob).toMatchObject({ id: "job_9", status: "queued", video_path: "/v/walk.mp4", engine: submitted });
    expect(session.queue.map((q) => [q.job.id, q.job.status])).toEqual([
      ["job_7", "failed"],
      ["job_8", "queued"],
      ["job_9", "queued"],
    ]);
  });

  it("a job of the library is tried again too", async () => {
    const failed = entry("job_3", { status: "failed", engine: "sam3dbody", video_path: "/v/old.mp4", artifacts: [] });
    const { shell, session } = await started([failed]);
    session.openLibraryJob(failed);
    await session.retry();
    expect(shell.commands.submitJob.mock.calls).toEqual([["/v/old.mp4", "sam3dbody"]]);
    expect(session.currentJob?.id).toBe("job_7");
  });
});

describe("the library", () => {
  const running = () => entry("job_8", { status: "processing", progress: 0.3, artifacts: [] });

  it.each<[string, "idle" | "running" | "waiting", string | null, string | null]>([
    ["an idle screen opens the job in the panel and the viewer", "idle", "job_3", glbOf("job_3")],
    ["a running job keeps the panel; the viewer follows", "running", "job_8", glbOf("job_3")],
    ["a waiting video keeps the panel; the viewer follows", "waiting", null, glbOf("job_3")],
  ])("%s", async (_, screen, panelJob, glb) => {
    const { shell, session } = await started([entry("job_3")]);
    if (screen === "running") session.currentJob = running();
    if (screen === "waiting") {
      shell.commands.bodyModels.mockResolvedValueOnce({ missing: ALL, folder: FOLDER });
      await session.submit("/v/walk.mp4");
    }
    session.openLibraryJob(session.library[0]);
    expect(session.currentJob?.id ?? null).toBe(panelJob);
    expect([session.glbPath, session.openId]).toEqual([glb, "job_3"]);
  });

  it.each<[string, string | null, boolean]>([
    ["a deleted job leaves the list, the panel and the viewer", null, true],
    ["a job that cannot be deleted says why, and the list is read again", "job is running", false],
  ])("%s", async (_, failure, gone) => {
    const { shell, session } = await started([entry("job_3"), entry("job_2")]);
    session.openLibraryJob(session.library[0]);
    session.errorText = "an older error";
    if (failure !== null) shell.commands.libraryDelete.mockRejectedValueOnce(failure);
    else shell.jobs = shell.jobs.slice(1);
    await expect(session.deleteLibraryJob(session.library[0])).resolves.toBe(gone);
    await settle();
    expect(shell.commands.libraryDelete.mock.calls).toEqual([["job_3"]]);
    expect(shell.commands.libraryList).toHaveBeenCalledTimes(1);
    expect(session.library.map((e) => e.id)).toEqual(gone ? ["job_2"] : ["job_3", "job_2"]);
    expect([session.currentJob?.id ?? null, session.glbPath]).toEqual(gone ? [null, null] : ["job_3", glbOf("job_3")]);
    expect(session.errorText).toBe(failure);
  });

  it.each<[string, LibraryEntry, AppInfo | Error, string | null, string | null]>([
    ["its mesh", entry("job_3"), APP, null, glbOf("job_3")],
    ["its folder when it has no mesh", entry("job_4", { status: "failed", artifacts: [] }), APP, null, `${DATA_DIR}/jobs/job_4`],
    ["nothing when neither is known", entry("job_4", { status: "failed", artifacts: [] }), new Error("no app"), null, null],
    ["why the file manager did not open", entry("job_3"), APP, "no file manager answers", glbOf("job_3")],
  ])("Show in folder: %s", async (_, job, app, failure, target) => {
    const shell = fakeShell();
    if (app instanceof Error) shell.commands.appInfo.mockRejectedValue(app);
    if (failure !== null) shell.commands.revealPath.mockRejectedValueOnce(failure);
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    session.note = "an older note";
    await session.revealLibraryJob(job);
    expect(shell.commands.revealPath.mock.calls).toEqual(target === null ? [] : [[target]]);
    // Said in a note of its own, which the user dismisses; the error line is the jobs'.
    expect(session.note).toBe(target === null ? "an older note" : failure);
    expect(session.errorText).toBeNull();
  });
});

describe("a job's picture", () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);

  it.each<[string, LibraryEntry, string[]]>([
    ["a completed job without one gets it once, shown however often", entry("job_3"), ["job_3"]],
    ["a job with one keeps it", entry("job_3", { thumbnail: `${DATA_DIR}/jobs/job_3/thumb.png` }), []],
  ])("%s", async (_, job, pictured) => {
    const { shell, session } = await started([job]);
    const thumbnail = vi.fn(async () => png);
    session.onModelShown(glbOf("job_3"), thumbnail);
    session.onModelShown(glbOf("job_3"), thumbnail);
    await settle();
    expect(thumbnail).toHaveBeenCalledTimes(pictured.length);
    expect(shell.commands.saveThumbnail.mock.calls).toEqual(pictured.map((id) => [id, png]));
    expect(shell.commands.libraryList).toHaveBeenCalledTimes(pictured.length);
  });

  it("a picture that could not be made is not tried again", async () => {
    const { shell, session } = await started([entry("job_3")]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const thumbnail = vi.fn(async (): Promise<Uint8Array> => {
      throw new Error("context lost");
    });
    session.onModelShown(glbOf("job_3"), thumbnail);
    await settle();
    session.onModelShown(glbOf("job_3"), thumbnail);
    await settle();
    expect(thumbnail).toHaveBeenCalledTimes(1);
    expect(shell.commands.saveThumbnail).not.toHaveBeenCalled();
    expect(warn.mock.calls).toEqual([["no picture for job_3: context lost"]]);
  });
});

describe("the settings", () => {
  it.each<[string, SettingsRecord | Error, Engine]>([
    ["the engine chosen last is the one new videos get", { ...SETTINGS, default_engine: "sam3dbody" }, "sam3dbody"],
    ["without one, GVHMR", SETTINGS, "gvhmr"],
    ["a file that cannot be read leaves GVHMR", new Error("settings.json cannot be read"), "gvhmr"],
  ])("at start: %s", async (_, reply, engine) => {
    const shell = fakeShell();
    if (reply instanceof Error) shell.commands.settings.mockRejectedValueOnce(reply);
    else shell.commands.settings.mockResolvedValueOnce(reply);
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    expect(session.selectedEngine).toBe(engine);
    expect(session.settings).toEqual(reply instanceof Error ? null : reply);
    expect(session.note).toBeNull();
  });

  it("a file that cannot be read is said in a note at start", async () => {
    const shell = fakeShell();
    const problem = "the settings file /data/Movelta/settings.json cannot be read: it is no JSON";
    shell.commands.settings.mockResolvedValueOnce({ ...SETTINGS, problem });
    const session = new Session(shell.bridge);
    session.start();
    await settle();
    expect(session.note).toBe(problem);
    expect(session.selectedEngine).toBe("gvhmr");
  });

  it("a choice made before the settings are read stays", async () => {
    const shell = fakeShell();
    const read = deferred<SettingsRecord>();
    shell.commands.settings.mockReturnValueOnce(read.promise);
    const session = new Session(shell.bridge);
    session.start();
    session.chooseEngine("sam3dbody");
    read.resolve({ ...SETTINGS, default_engine: "gvhmr" });
    await settle();
    expect(session.selectedEngine).toBe("sam3dbody");
  });

  it.each<[string, Error | null]>([
    ["remembered in the settings", null],
    ["kept for this run when the file cannot be written", new Error("settings.json cannot be read")],
  ])("choosing an engine: %s", async (_, failure) => {
    const { shell, session } = await started();
    if (failure !== null) shell.commands.saveSettings.mockRejectedValueOnce(failure);
    session.chooseEngine("sam3dbody");
    await settle();
    expect(shell.commands.saveSettings.mock.calls).toEqual([[{ default_engine: "sam3dbody" }]]);
    expect(session.selectedEngine).toBe("sam3dbody");
    expect(session.settings?.default_engine ?? null).toBe(failure === null ? "sam3dbody" : null);
    expect(session.errorText).toBeNull();
  });

  it.each<[string, string | null]>([
    ["saved, the panel shows them as they are now", null],
    ["refused, the panel says why", "`http://gpu-box` is no ComfyUI server URL: it names no port"],
  ])("the panel's values: %s", async (_, refusal) => {
    const { shell, session } = await started();
    if (refusal !== null) shell.commands.saveSettings.mockRejectedValueOnce(refusal);
    const said = await session.saveSettings({ comfy_url: "http://gpu-box", blender: "" });
    expect(said).toBe(refusal);
    expect(session.settings?.comfy_url ?? null).toBe(refusal === null ? "http://gpu-box" : null);
  });
});

describe("a first video", () => {
  it.each<[string, string | null]>([
    ["the body model's site opens in the browser", null],
    ["a browser that does not open is said in a note", "no browser could open https://smpl-x.is.tue.mpg.de"],
  ])("%s", async (_, failure) => {
    const { shell, session } = await started();
    if (failure !== null) shell.commands.openLink.mockRejectedValueOnce(failure);
    await session.openBodyModelSite();
    expect(shell.commands.openLink.mock.calls).toEqual([["https://smpl-x.is.tue.mpg.de"]]);
    expect(session.note).toBe(failure);
  });

  it("the videos waiting for the body model run with SAM 3D Body at once", async () => {
    const { shell, session } = await started();
    shell.commands.bodyModels.mockResolvedValueOnce({ missing: ALL, folder: FOLDER });
    shell.commands.submitJob.mockResolvedValueOnce("job_8").mockResolvedValueOnce("job_9");
    await session.submit("/v/walk.mp4", "/v/run.mov");
    expect(session.waitingVideo).not.toBeNull();
    await session.useSam3dBodyForWaiting();
    expect(session.waitingVideo).toBeNull();
    expect(shell.commands.submitJob.mock.calls).toEqual([["/v/walk.mp4", "sam3dbody"], ["/v/run.mov", "sam3dbody"]]);
    expect(session.currentJob).toMatchObject({ id: "job_8", video_path: "/v/walk.mp4", engine: "sam3dbody" });
    // GVHMR stays the engine chosen for the next videos.
    expect(session.selectedEngine).toBe("gvhmr");
  });
});

describe("a job's end out of sight", () => {
  // The window's focus when the job ended, its end, and what the desktop was told.
  it.each<[string, boolean, ProgressEvent, [string, string][]]>([
    ["a finished job is told while the user works elsewhere", false,
     progressEvent("job_7", "completed", { progress: 1, message: "121 frames in 4 min 12 s" }),
     [["Finished · walk.mp4", "121 frames in 4 min 12 s"]]],
    ["a failure is told with its cause", false,
     progressEvent("job_7", "failed", { message: "comfy-cli command failed", headline: "No person was found in the video" }),
     [["Failed · walk.mp4", "No person was found in the video"]]],
    ["nothing while the window is in front", true, progressEvent("job_7", "completed", { progress: 1, message: "done" }), []],
    ["nothing for a cancel, the user's own doing", false, progressEvent("job_7", "cancelled"), []],
    ["nothing while it runs", false, progressEvent("job_7", "processing", { progress: 0.4 }), []],
  ])("%s", async (_, focused, event, told) => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    await session.submit("/v/walk.mp4");
    shell.focused = focused;
    shell.send("job://progress", event);
    await settle();
    expect(shell.commands.notify.mock.calls).toEqual(told);
  });

  it("a notice that cannot be shown changes nothing", async () => {
    const { shell, session } = await started();
    session.selectedEngine = "sam3dbody";
    await session.submit("/v/walk.mp4");
    shell.focused = false;
    shell.commands.notify.mockRejectedValueOnce(new Error("no session bus"));
    shell.send("job://progress", progressEvent("job_7", "completed", { progress: 1 }));
    await settle();
    expect([session.errorText, session.note]).toEqual([null, null]);
  });
});
