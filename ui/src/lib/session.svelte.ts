// The main screen's state and what changes it: the runtime, this run's jobs
// and the one on screen, a video waiting for the body model, the library and
// the body in the viewer. It talks to the shell only through the bridge it is given (`api.ts`
// in the page, a fake in tests); App.svelte draws it.

import type * as api from "./api";
import { errorMessage } from "./api";
import type { DragKind } from "./api";
import { afterAdding, BODY_MODEL_SITE, needsBodyModels, waitForBodyModels } from "./bodyModels";
import type { AddOutcome, WaitingVideo } from "./bodyModels";
import type { Failure } from "./failure";
import { pickDroppedVideos } from "./drop";
import { firstGlbPath, hasEnded, isBusy, isFinished, localJob, needsJobStatus } from "./job";
import type { CurrentJob } from "./job";
import { findById, hasLiveJob, queuedJob, runningJob, withCancelling, withEvent, withId, withRecord, without } from "./queue";
import type { QueuedJob } from "./queue";
import { coalesce, needsReload, openJobId, revealTarget, thumbnailJob, withProgress } from "./library";
import { jobEndNotice } from "./notice";
import { needsInstall } from "./runtime";
import type {
  AppInfo,
  BodyModels,
  BootstrapProgress,
  Engine,
  InstallPlan,
  LibraryEntry,
  ProgressEvent,
  RuntimeState,
  RuntimeStatus,
  SettingsChange,
  SettingsRecord,
} from "./types";

/** The commands and hooks of the shell that the screen uses. */
export type Bridge = Pick<
  typeof api,
  | "appInfo"
  | "runtimeStatus"
  | "runtimeState"
  | "runtimeInstall"
  | "installPlan"
  | "failureHeadline"
  | "submitJob"
  | "jobStatus"
  | "cancelJob"
  | "bodyModels"
  | "addBodyModels"
  | "libraryList"
  | "libraryDelete"
  | "revealPath"
  | "saveThumbnail"
  | "openVideoDialog"
  | "openBodyModelsDialog"
  | "listen"
  | "onDragDrop"
  | "settings"
  | "saveSettings"
  | "openLink"
  | "notify"
  | "windowFocused"
>;

// More rows than the tallest window shows.
export const FIRST_SCREEN_OF_JOBS = 40;

export class Session {
  appInfo = $state<AppInfo | null>(null);
  runtimeStatus = $state<RuntimeStatus | null>(null);
  /** What the runtime is doing, as the shell last told it. */
  runtimeState = $state<RuntimeState | null>(null);
  bootstrapProgress = $state<BootstrapProgress | null>(null);
  /** What an install would do, read once the runtime is found missing. */
  installPlan = $state.raw<InstallPlan | null>(null);
  /** Why the last install stopped; none once one is tried again. */
  installFailure = $state.raw<Failure | null>(null);
  /** The install has just succeeded: the screen says so until the first video comes. */
  justInstalled = $state(false);
  selectedEngine = $state<Engine>("gvhmr");
  /** This run's jobs, in the order they were submitted. */
  queue = $state.raw<QueuedJob[]>([]);
  /** The job of the queue on screen. */
  selectedKey = $state<string | null>(null);
  /** A job of the library that is not of this run, on screen. */
  openedEntry = $state.raw<LibraryEntry | null>(null);
  /** The mesh in the viewer. */
  glbPath = $state<string | null>(null);
  isDragging = $state(false);
  errorText = $state<string | null>(null);
  /** What the desktop could not do (show a folder, open a link), until dismissed. */
  note = $state<string | null>(null);
  /** settings.json as last read or saved; null until read. */
  settings = $state.raw<SettingsRecord | null>(null);
  settingsOpen = $state(false);
  waitingVideo = $state.raw<WaitingVideo | null>(null);
  addingBodyModels = $state(false);
  library = $state.raw<LibraryEntry[]>([]);
  /** When the library was last read: the Recent list's "today" and "yesterday" count from it. */
  libraryReadAt = $state(Date.now());

  /** The queue's job on screen. */
  selected = $derived(this.queue.find((q) => q.key === this.selectedKey) ?? null);
  /** The job on screen: of the queue, or of the library. */
  currentJob = $derived<CurrentJob | null>(this.selected?.job ?? this.openedEntry);
  busy = $derived(isBusy(this.currentJob));
  finished = $derived(isFinished(this.currentJob));
  /** The row of the Recent list that the screen shows. */
  openId = $derived(openJobId(this.library, this.glbPath, this.currentJob));

  readonly #bridge: Bridge;
  readonly #onLibraryShown: () => void;
  // Jobs whose picture this page has made (or is making): once each.
  readonly #thumbnailsMade = new Set<string>();
  #libraryShown = false;
  #submissions = 0;

  /** `onLibraryShown` is told once, when the first reading of the library is in the state. */
  constructor(bridge: Bridge, onLibraryShown: () => void = () => {}) {
    this.#bridge = bridge;
    this.#onLibraryShown = onLibraryShown;
  }

  /** Reads what the screen starts with and listens to the shell; returns what stops listening. */
  start(): () => void {
    const bridge = this.#bridge;
    bridge.appInfo().then(
      (info) => {
        this.appInfo = info;
        if (info.auto_glb != null) this.glbPath = info.auto_glb;
      },
      () => {},
    );
    bridge.runtimeStatus().then(
      (status) => {
        this.runtimeStatus = status;
        if (needsInstall(status)) void this.readInstallPlan();
      },
      () => {},
    );
    // The state as last sent, unless a newer one has come on the channel meanwhile.
    bridge.runtimeState().then(
      (state) => (this.runtimeState ??= state),
      () => {},
    );
    // The engine chosen last, unless the user has chosen one meanwhile.
    const engineAtStart = this.selectedEngine;
    bridge.settings().then(
      (settings) => {
        this.settings = settings;
        // A file that cannot be read is said at once: it is left as it is until the user mends it.
        if (settings.problem !== null) this.note = settings.problem;
        if (settings.default_engine !== null && this.selectedEngine === engineAtStart) {
          this.selectedEngine = settings.default_engine;
        }
      },
      () => {},
    );
    void this.reloadLibrary();
    const stops = [
      bridge.listen<ProgressEvent>("job://progress", (event) => this.onProgress(event)),
      bridge.listen<BootstrapProgress>("runtime://bootstrap", (progress) => (this.bootstrapProgress = progress)),
      bridge.listen<RuntimeState>("runtime://state", (state) => (this.runtimeState = state)),
      bridge.onDragDrop((kind, paths) => this.onDrag(kind, paths)),
    ];
    return () => stops.forEach((stop) => stop());
  }

  // A long library is read in two steps at start: the newest screenful
  // first, shown at once, then the whole of it.
  readonly reloadLibrary = coalesce(async () => {
    const first = !this.#libraryShown;
    try {
      this.library = await this.#bridge.libraryList(first ? FIRST_SCREEN_OF_JOBS : undefined);
      this.libraryReadAt = Date.now();
    } catch {
      // The list stays as it was; the next job's end reads it again.
    }
    if (first) {
      this.#libraryShown = true;
      this.#onLibraryShown();
      if (this.library.length >= FIRST_SCREEN_OF_JOBS) void this.reloadLibrary();
    }
  });

  onProgress(event: ProgressEvent): void {
    if (needsReload(this.library, event)) void this.reloadLibrary();
    else this.library = withProgress(this.library, event);
    this.queue = withEvent(this.queue, event, Date.now());
    this.#tellDesktop(event);
    // A job's report finds the screen showing nothing: the job is shown.
    if (this.currentJob === null && !this.waitingVideo?.shown) this.selectedKey = findById(this.queue, event.job_id)!.key;
    if (!needsJobStatus(event)) return;
    this.#bridge.jobStatus(event.job_id).then(
      (job) => {
        if (job === null) return;
        this.queue = withRecord(this.queue, job);
        const glb = firstGlbPath(job);
        if (glb !== null && this.currentJob?.id === job.id) this.glbPath = glb;
      },
      () => {},
    );
  }

  // A job of this run that ends while the user works elsewhere says so on the desktop.
  #tellDesktop(event: ProgressEvent): void {
    const job = findById(this.queue, event.job_id)?.job;
    const notice = job === undefined ? null : jobEndNotice(job);
    if (notice === null || this.#bridge.windowFocused()) return;
    this.#bridge.notify(notice.title, notice.body).catch(() => {});
  }

  /** The engine switch: new videos get this engine, now and at the next start. */
  chooseEngine(engine: Engine): void {
    this.selectedEngine = engine;
    this.#bridge.saveSettings({ default_engine: engine }).then(
      (settings) => (this.settings = settings),
      // A file that cannot be read is kept as it is; the settings panel says why.
      () => {},
    );
  }

  /** Saves the settings panel's values; the error text when they were refused, else null. */
  async saveSettings(change: SettingsChange): Promise<string | null> {
    try {
      this.settings = await this.#bridge.saveSettings(change);
      return null;
    } catch (err) {
      return errorMessage(err);
    }
  }

  /** The site where GVHMR's body model is downloaded, in the user's browser. */
  async openBodyModelSite(): Promise<void> {
    try {
      await this.#bridge.openLink(BODY_MODEL_SITE);
    } catch (err) {
      this.note = errorMessage(err);
    }
  }

  /** The videos waiting for GVHMR's body model run with SAM 3D Body instead, at once. */
  async useSam3dBodyForWaiting(): Promise<void> {
    const waiting = this.waitingVideo;
    if (waiting === null) return;
    this.waitingVideo = null;
    await this.#startJobs(waiting.videoPaths, "sam3dbody", true);
  }

  /** Queues the videos, in their order, for the engine chosen now. */
  async submit(...videoPaths: string[]): Promise<void> {
    await this.#submit(videoPaths, this.selectedEngine, false);
  }

  /**
   * The job on screen again, with its video and its engine or the one
   * given (the other engine, where a failure suggests it): a new job, on
   * screen in its place.
   */
  async retry(engine?: Engine): Promise<void> {
    const job = this.currentJob;
    if (job === null || !job.video_path) return;
    await this.#submit([job.video_path], engine ?? job.engine ?? this.selectedEngine, true);
  }

  async #submit(videoPaths: string[], engine: Engine, show: boolean): Promise<void> {
    if (videoPaths.length === 0) return;
    this.errorText = null;
    this.justInstalled = false;
    if (needsBodyModels(engine)) {
      let reply: BodyModels | null = null;
      try {
        reply = await this.#bridge.bodyModels();
      } catch {
        // Submitted all the same: the jobs say what is wrong.
      }
      // Beside a job that waits or runs the video waits aside: that job keeps the panel.
      const held = waitForBodyModels(videoPaths, engine, reply, show || !hasLiveJob(this.queue));
      if (held !== null) {
        this.waitingVideo = held;
        return;
      }
    }
    this.waitingVideo = null;
    await this.#startJobs(videoPaths, engine, show);
  }

  /**
   * Queues a job for each video, one after the other so that they run in
   * this order. The first goes on screen when asked, or unless a job of the
   * queue is still waiting or running: that one stays.
   */
  async #startJobs(videoPaths: string[], engine: Engine, showFirst = false): Promise<void> {
    const show = showFirst || !hasLiveJob(this.queue);
    // Videos that come while nothing waits or runs start a new queue: the
    // jobs of the last one have ended, and the Recent list has them.
    if (!hasLiveJob(this.queue)) this.queue = this.queue.filter((q) => !hasEnded(q.job.status));
    const keys = videoPaths.map(() => `submission-${++this.#submissions}`);
    const now = Date.now();
    this.queue = [...this.queue, ...videoPaths.map((path, i) => queuedJob(keys[i], localJob(path, engine), now))];
    if (show) {
      this.#show(keys[0]);
      this.glbPath = null;
    }
    for (const [i, videoPath] of videoPaths.entries()) {
      try {
        const id = await this.#bridge.submitJob(videoPath, engine);
        this.queue = withId(this.queue, keys[i], id);
        // Listed from its submission on, queued behind another job or not.
        void this.reloadLibrary();
      } catch (err) {
        this.errorText = errorMessage(err);
        this.queue = without(this.queue, keys[i]);
        if (this.selectedKey === keys[i]) this.selectedKey = null;
      }
    }
  }

  /**
   * A row of the queue: its job in the panel, and once it has ended its
   * body in the viewer (none for a job that made none). A video waiting for
   * the body model keeps the panel.
   */
  selectJob(key: string): void {
    const item = this.queue.find((q) => q.key === key);
    if (item === undefined || this.waitingVideo?.shown) return;
    this.#show(key);
    if (hasEnded(item.job.status)) this.glbPath = firstGlbPath(item.job);
  }

  /** Puts a job of the queue on screen. */
  #show(key: string | null): void {
    this.selectedKey = key;
    this.openedEntry = null;
  }

  async chooseVideos(): Promise<void> {
    let paths: string[] | null;
    try {
      paths = await this.#bridge.openVideoDialog();
    } catch {
      return;
    }
    if (paths) await this.submit(...paths);
  }

  onDrag(kind: DragKind, paths: string[]): void {
    if (kind === "over") {
      this.isDragging = true;
    } else if (kind === "leave") {
      this.isDragging = false;
    } else if (kind === "drop") {
      this.isDragging = false;
      void this.submit(...pickDroppedVideos(paths));
    }
  }

  async addBodyModels(): Promise<void> {
    const waiting = this.waitingVideo;
    if (waiting === null) return;
    let outcome: AddOutcome;
    try {
      const paths = await this.#bridge.openBodyModelsDialog();
      if (!paths || paths.length === 0) return;
      this.addingBodyModels = true;
      outcome = { reply: await this.#bridge.addBodyModels(paths) };
    } catch (err) {
      outcome = { error: errorMessage(err) };
    } finally {
      this.addingBodyModels = false;
    }
    // Another drop may have replaced the waiting video meanwhile.
    if (this.waitingVideo !== waiting) return;
    this.waitingVideo = afterAdding(waiting, outcome);
    if (this.waitingVideo === null) await this.#startJobs(waiting.videoPaths, waiting.engine);
  }

  /** The line beside a running job: the waiting video's panel takes the screen. */
  showWaitingVideo(): void {
    if (this.waitingVideo !== null) this.waitingVideo = { ...this.waitingVideo, shown: true };
  }

  /** The body-models panel's Back: the video is no longer held. */
  stopWaiting(): void {
    this.waitingVideo = null;
  }

  /** Installs the runtime; a failure stays on screen, headed, until the install is tried again. */
  /** Reads what an install would do; without it the first-run screen tells less. */
  async readInstallPlan(): Promise<void> {
    try {
      this.installPlan = await this.#bridge.installPlan();
    } catch {
      // The screen says what it can without the figures.
    }
  }

  async installRuntime(): Promise<void> {
    this.installFailure = null;
    this.bootstrapProgress = { step: "comfy_cli", message: "starting…", fraction: 0 };
    let message: string | null = null;
    try {
      this.runtimeStatus = await this.#bridge.runtimeInstall();
      // Videos dropped meanwhile run now: their jobs say it for it.
      this.justInstalled = this.queue.length === 0;
    } catch (err) {
      message = errorMessage(err);
      this.installFailure = { message, headline: null, hint: null };
    } finally {
      this.bootstrapProgress = null;
    }
    if (message === null) return;
    const failure = this.installFailure;
    try {
      const told = await this.#bridge.failureHeadline(message);
      // Unless the install was tried again meanwhile.
      if (this.installFailure === failure) this.installFailure = { message, ...told };
    } catch {
      // Its text alone says it.
    }
  }

  /**
   * Asks the shell to cancel a job of the queue (the one on screen by
   * default); it reads "Cancelling…" until its end is reported. A refusal is
   * said in the error line.
   */
  async cancelJob(key: string | null = this.selectedKey): Promise<void> {
    const item = this.queue.find((q) => q.key === key);
    if (item === undefined || item.job.id === "" || hasEnded(item.job.status) || item.cancelling) return;
    this.queue = withCancelling(this.queue, item.key, true);
    try {
      await this.#bridge.cancelJob(item.job.id);
    } catch (err) {
      this.queue = withCancelling(this.queue, item.key, false);
      this.errorText = errorMessage(err);
    }
  }

  /** The job panel's New video: the drop zone, and the viewer empty. */
  startOver(): void {
    this.#show(null);
    this.glbPath = null;
  }

  /** The job panel's Back: the running job if there is one, else the drop zone; the body stays in the viewer. */
  showDropZone(): void {
    this.#show(runningJob(this.queue)?.key ?? null);
  }

  /**
   * Opens a job of the list: its mesh in the viewer, and the job in the
   * panel as a job of this run would show at its end. A running job or a
   * video waiting for the body model keeps the panel; only the viewer follows.
   */
  openLibraryJob(entry: LibraryEntry): void {
    const glb = firstGlbPath(entry);
    if (this.busy || this.waitingVideo?.shown) {
      if (glb !== null) this.glbPath = glb;
      return;
    }
    const ours = findById(this.queue, entry.id);
    if (ours !== undefined) {
      this.#show(ours.key);
    } else {
      this.selectedKey = null;
      this.openedEntry = entry;
    }
    this.glbPath = glb;
  }

  async revealLibraryJob(entry: LibraryEntry): Promise<void> {
    const target = revealTarget(entry, this.appInfo?.data_dir ?? null);
    if (target === null) return;
    this.note = null;
    try {
      await this.#bridge.revealPath(target);
    } catch (err) {
      this.note = errorMessage(err);
    }
  }

  /** Whether the job is gone: the Recent list keeps its row asking otherwise. */
  async deleteLibraryJob(entry: LibraryEntry): Promise<boolean> {
    this.errorText = null;
    try {
      await this.#bridge.libraryDelete(entry.id);
    } catch (err) {
      this.errorText = errorMessage(err);
      // A job that another program removed meanwhile leaves the list too.
      void this.reloadLibrary();
      return false;
    }
    // Its files are gone: the screen lets go of them too.
    if (this.currentJob?.id === entry.id) this.#show(null);
    const ours = findById(this.queue, entry.id);
    if (ours !== undefined) this.queue = without(this.queue, ours.key);
    const glb = firstGlbPath(entry);
    if (glb !== null && this.glbPath === glb) this.glbPath = null;
    await this.reloadLibrary();
    return true;
  }

  /** A job's first model on screen gives the job its picture in the list. */
  onModelShown(path: string, thumbnail: () => Promise<Uint8Array>): void {
    const id = thumbnailJob(path, this.library, this.currentJob);
    if (id === null || this.#thumbnailsMade.has(id)) return;
    this.#thumbnailsMade.add(id);
    thumbnail()
      .then((png) => this.#bridge.saveThumbnail(id, png))
      .then(
        () => this.reloadLibrary(),
        (err) => console.warn(`no picture for ${id}: ${errorMessage(err)}`),
      );
  }
}
