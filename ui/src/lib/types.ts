// Records exchanged with the native core, in their JSON (wire) form.

export type Engine = "gvhmr" | "sam3dbody";

/** "interrupted": the job's program quit (or died) before the job ended. */
export type JobStatus = "queued" | "processing" | "completed" | "failed" | "cancelled" | "interrupted";

export type Stage =
  | "preparing"
  | "detecting_person"
  | "estimating_motion"
  | "building_mesh"
  | "finalizing";

export type ArtifactKind = "glb" | "smpl_params_npz" | "mask_video";

export interface Artifact {
  kind: ArtifactKind;
  path: string;
}

export interface Job {
  id: string;
  video_path: string;
  engine: Engine;
  status: JobStatus;
  stage: Stage | null;
  progress: number;
  message: string;
  artifacts: Artifact[];
  created_at_unix_ms: number;
  /** A failed job's cause in one line of plain words; null for a job that did not fail. */
  headline: string | null;
  /** What to try, where the failure's cause suggests something; else null. */
  hint: string | null;
  /** Seconds since the job started processing, to the tenth; null before it starts. It stops when the job ends. */
  elapsed_seconds: number | null;
  /** Whole seconds the job should still take, as of this record; null while unknown and once it has ended. */
  seconds_left: number | null;
  /** True while the bar's move within the running step is a guess from this machine's past runs. */
  estimated: boolean;
}

/** A job of the library: its record as kept in its folder, and its picture. */
export interface LibraryEntry extends Job {
  ended_at_unix_ms: number | null;
  /** The ComfyUI server that ran the job (terminal batches over several servers); null for the local runtime. */
  server: string | null;
  /** The body's picture (an absolute path), once the viewer has made one. */
  thumbnail: string | null;
  /** False when the job's record could not be read: its engine and status are stand-ins, its message says why. */
  readable: boolean;
}

export interface ProgressEvent {
  job_id: string;
  status: JobStatus;
  stage: Stage | null;
  progress: number;
  message: string;
  /** As the job's: set for a failure, else null. */
  headline: string | null;
  hint: string | null;
  /** As the job's. */
  elapsed_seconds: number | null;
  seconds_left: number | null;
  estimated: boolean;
}

/** What the runtime was installed for. */
export type Device = "cpu" | "cuda" | "rocm" | "mps";

export interface RuntimeStatus {
  comfy_cli_installed: boolean;
  workspace_provisioned: boolean;
  server_running: boolean;
  server_url: string | null;
  comfy_cli_version: string | null;
  /**
   * null until the runtime is installed. With a remote server, what that
   * server computes on ("cuda 24 GB", "cpu"), null while it does not answer.
   */
  device: Device | string | null;
  /** The URL of the ComfyUI server elsewhere that runs the jobs; null for the local one. */
  remote: string | null;
}

/**
 * What an install of the runtime would do, before it starts: what it
 * installs, the model files' count and size by the manifest, where it all
 * goes, and the device it sets up (null with a server elsewhere).
 */
export interface InstallPlan {
  data_dir: string;
  comfy_cli: boolean;
  workspace: boolean;
  node_packs: string[];
  model_files: number;
  model_bytes: number;
  device: Device | null;
}

/** What the runtime is doing, as "runtime://state" and `runtime_state` tell it. */
export interface RuntimeState {
  state: "missing" | "installing" | "idle" | "starting" | "running" | "ready" | "remote";
  /** The job starting or running the server; null otherwise. */
  job_id: string | null;
  /** The URL of the server elsewhere that runs the jobs; null for the local runtime. */
  remote: string | null;
}

/** GVHMR's body model: the required files not installed, and where they go. */
export interface BodyModels {
  missing: string[];
  folder: string;
}

/** The reply of adding body models: what was put in place, what is still missing. */
export interface AddedBodyModels {
  added: string[];
  missing: string[];
}

export type BootstrapStep = "comfy_cli" | "workspace" | "node_packs" | "models";

export interface BootstrapProgress {
  step: BootstrapStep;
  message: string;
  /** Of the whole install, 0 to 1. */
  fraction: number;
  /** While the models download (null otherwise): the bytes done and in all across every file, the rate, the whole seconds left. */
  bytes_done?: number | null;
  bytes_total?: number | null;
  bytes_per_second?: number | null;
  seconds_left?: number | null;
}

export interface AppInfo {
  data_dir: string;
  comfy_cli_version: string;
  comfy_core_version: string;
  auto_glb: string | null;
  screenshot_out: string | null;
}

/** settings.json in the data folder, as the settings panel shows it. */
export interface SettingsRecord {
  /** The engine the window chose last; null: GVHMR. */
  default_engine: Engine | null;
  /** A ComfyUI server elsewhere ("http://HOST:PORT"); null: the local runtime. */
  comfy_url: string | null;
  /** The Blender program for FBX export; null: MOVELTA_BLENDER, else the one on PATH. */
  blender: string | null;
  /** Where the file is. */
  file: string;
  /** Why the file cannot be read (it is left as it is); null when it can. */
  problem: string | null;
  /** MOVELTA_COMFY_URL and MOVELTA_BLENDER, which win over the file; null when unset. */
  comfy_url_variable: string | null;
  blender_variable: string | null;
}

/** What the settings panel changes: each value given replaces the file's ("" clears it). */
export type SettingsChange = Partial<Record<"default_engine" | "comfy_url" | "blender", string>>;

/** A job's source video as the page plays it: a loopback HTTP URL, and the file's name. */
export interface JobVideo {
  url: string;
  name: string;
}
