// Where the body goes on the ground over its clip: which joint carries it,
// the line of that joint's places laid on the ground, and a grid that spans
// all of it. The grid's height, the body's lowest point over the clip, is
// modelBounds's floor.

import { Vector3 } from "three";
import type { Object3D } from "three";
import { timeOfFrame, type Timing } from "./timeline";

export interface Joint {
  name: string;
  /** Index of the parent joint in the same list; -1 for a joint without one there. */
  parent: number;
}

// "pelvis", "Pelvis", "m_avg_Pelvis", "mixamorig:Hips", "Hips".
const HIPS = /(pelvis|hips)$/i;

/**
 * The joint whose path is the body's path: the hips by name (SMPL's pelvis,
 * a Mixamo-style rig's hips), else the first joint without a parent in the
 * list. -1 for no joints.
 */
export function rootJointIndex(joints: readonly Joint[]): number {
  const named = joints.findIndex((j) => HIPS.test(j.name));
  if (named >= 0) return named;
  return joints.findIndex((j) => j.parent < 0);
}

/**
 * A path of places (x, y, z, x, y, z, …) laid flat on the ground at
 * `groundY`: each place no nearer than `minGap` to the one before is kept,
 * and the last always, so a body that stands still leaves a point and the
 * joint's jitter does not make a scribble.
 */
export function pathOnGround(places: ArrayLike<number>, groundY: number, minGap: number): number[] {
  const out: number[] = [];
  const count = Math.floor(places.length / 3);
  for (let i = 0; i < count; i++) {
    const x = places[i * 3];
    const z = places[i * 3 + 2];
    const last = out.length - 3;
    const isLast = i === count - 1;
    if (last >= 0 && Math.hypot(x - out[last], z - out[last + 2]) < minGap) {
      if (!isLast) continue;
      out.length = last;
    }
    out.push(x, groundY, z);
  }
  return out;
}

export interface GridPlacement {
  /** Centre on the ground; on the cell lattice, so lines keep their places in the world. */
  x: number;
  z: number;
  /** Side in metres and cells along it. */
  size: number;
  divisions: number;
}

export const GRID_CELL = 0.5;
const GRID_SMALLEST = 8;
const GRID_MARGIN = 2;

/**
 * A square grid of half-metre cells around the span the body covers on the
 * ground: at least 8 m, and 2 m beyond the body's reach on every side.
 */
export function gridPlacement(span: { minX: number; maxX: number; minZ: number; maxZ: number }): GridPlacement {
  const x = Math.round((span.minX + span.maxX) / 2 / GRID_CELL) * GRID_CELL;
  const z = Math.round((span.minZ + span.maxZ) / 2 / GRID_CELL) * GRID_CELL;
  const reach = Math.max(Math.abs(span.minX - x), Math.abs(span.maxX - x), Math.abs(span.minZ - z), Math.abs(span.maxZ - z));
  const half = Math.max(GRID_SMALLEST / 2, Math.ceil((reach + GRID_MARGIN) / GRID_CELL) * GRID_CELL);
  const size = 2 * half;
  return { x, z, size, divisions: Math.round(size / GRID_CELL) };
}

/** The most places a path is sampled at: every frame of a clip up to 20 s at 30 fps. */
const MOST_SAMPLES = 600;

/**
 * The joint's places in the world at the clip's frames (every frame, or
 * evenly spaced ones for a long clip), with `poseAt` putting the body in
 * the pose of an instant. The body is left in the last pose sampled.
 */
export function sampleJointPath(joint: Object3D, poseAt: (time: number) => void, timing: Timing): Float32Array {
  const frames = timing.lastFrame + 1;
  const samples = Math.min(frames, MOST_SAMPLES);
  const places = new Float32Array(samples * 3);
  const place = new Vector3();
  for (let k = 0; k < samples; k++) {
    const frame = samples === 1 ? 0 : Math.round((k * timing.lastFrame) / (samples - 1));
    poseAt(timeOfFrame(frame, timing));
    joint.updateWorldMatrix(true, false);
    place.setFromMatrixPosition(joint.matrixWorld).toArray(places, k * 3);
  }
  return places;
}
