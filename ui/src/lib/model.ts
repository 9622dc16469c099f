import { AnimationMixer } from "three";
import type { AnimationClip, BufferGeometry, Group, Material, Mesh, Object3D, Scene, Texture } from "three";
import { clipTiming, type Timing } from "./timeline";

/** A model's clips, all running at once in one mixer, and the instant it was last posed at. */
export interface Motion {
  mixer: AnimationMixer;
  clips: readonly AnimationClip[];
  time: number;
}

/**
 * Puts a freshly parsed model root into the scene in place of the previous
 * one. A model root is the only plain group among the scene's direct
 * children; lights and the viewer's overlays are not groups. Returns its
 * motion, posed at the start, or undefined for a model without clips.
 */
export function replaceModel(scene: Scene, root: Object3D, clips: readonly AnimationClip[]): Motion | undefined {
  for (const old of scene.children.filter((c) => (c as Group).isGroup === true)) {
    scene.remove(old);
    disposeModel(old);
  }
  scene.add(root);
  if (clips.length === 0) return undefined;
  const mixer = new AnimationMixer(root);
  for (const clip of clips) mixer.clipAction(clip).play();
  const motion = { mixer, clips, time: 0 };
  poseAt(motion, 0);
  return motion;
}

/** The time line of a model's clips played together: as long as the longest, at the rate its keys are spaced at. */
export function motionTiming(clips: readonly AnimationClip[]): Timing {
  const times = clips.flatMap((clip) => clip.tracks.map((track) => track.times));
  return clipTiming(times, Math.max(0, ...clips.map((clip) => clip.duration)));
}

/**
 * Poses the body at exactly `time` seconds into its clips (a shorter clip
 * at its end). The mixer is not run on by a step, which would wrap a
 * repeating clip's end round to its start: each action is set to the
 * instant and evaluated there.
 */
export function poseAt(motion: Motion, time: number): void {
  for (const clip of motion.clips) {
    const action = motion.mixer.existingAction(clip);
    if (action !== null) action.time = Math.min(Math.max(time, 0), clip.duration);
  }
  motion.mixer.update(0);
  motion.time = time;
}

/** Frees the GPU buffers of a model that has left the scene. */
function disposeModel(root: Object3D): void {
  root.traverse((obj) => {
    const mesh = obj as Mesh;
    if (!mesh.isMesh) return;
    (mesh.geometry as BufferGeometry).dispose();
    const materials: Material[] = Array.isArray(mesh.material) ? mesh.material : [mesh.material];
    for (const material of materials) {
      for (const value of Object.values(material)) {
        if ((value as Texture | null)?.isTexture) (value as Texture).dispose();
      }
      material.dispose();
    }
  });
}

/** A command's error string as it is; a parser error as "<name>: <message>". */
export function loadErrorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return `${err.name}: ${err.message}`;
  return String(err);
}
