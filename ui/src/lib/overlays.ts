// What the viewer draws around the body to judge it by: the ground grid at
// its lowest point, the path of its hips on that ground with a ring where
// they are now, and its skeleton drawn over the mesh. Overlays that follow
// the body read its joints when the scene updates its matrices before each
// draw, so the render loop only poses the body and draws.

import {
  Bone,
  BufferGeometry,
  CylinderGeometry,
  Float32BufferAttribute,
  GridHelper,
  InstancedMesh,
  Line,
  LineBasicMaterial,
  Matrix4,
  Mesh,
  MeshBasicMaterial,
  Object3D,
  Quaternion,
  RingGeometry,
  SphereGeometry,
  Vector3,
} from "three";
import type { Box3, Material, SkinnedMesh } from "three";
import { gridPlacement, pathOnGround, rootJointIndex, sampleJointPath, type GridPlacement } from "./groundPath";
import { poseAt, type Motion } from "./model";
import type { Timing } from "./timeline";

export const SKELETON_COLOR = 0x3ee0ff;
export const JOINT_COLOR = 0xe8fbff;
export const PATH_COLOR = 0x7b73ff;
// Mid-tone lines, half see-through: light on a light page, dim on a dark one.
const GRID_CENTRE_COLOR = 0x7a7a9a;
const GRID_COLOR = 0x8a8aa0;
const GRID_OPACITY = 0.45;

// Drawn after the body, over it.
const OVER_BODY = 10;

/** The ground grid: on the floor at `y`, around the body's span. */
export function groundGrid(placement: GridPlacement, y: number): GridHelper {
  const grid = new GridHelper(placement.size, placement.divisions, GRID_CENTRE_COLOR, GRID_COLOR);
  grid.position.set(placement.x, y, placement.z);
  const material = grid.material as Material;
  material.transparent = true;
  material.opacity = GRID_OPACITY;
  // The path lies on it; the grid must not hide it where they meet.
  material.depthWrite = false;
  grid.name = "ground-grid";
  return grid;
}

/** The body's path: a line through places on the ground (x, y, z, …), lifted off the grid by a hair. */
export function pathLine(points: readonly number[]): Line {
  const geometry = new BufferGeometry();
  geometry.setAttribute("position", new Float32BufferAttribute(points, 3));
  const line = new Line(geometry, new LineBasicMaterial({ color: PATH_COLOR }));
  line.position.y = 0.002;
  line.renderOrder = 1;
  line.name = "root-path";
  return line;
}

/** A ring on the ground under `joint`, where the body is on its path now. */
export class GroundMarker extends Mesh {
  private readonly place = new Vector3();

  constructor(
    private readonly joint: Object3D,
    private readonly groundY: number,
    radius: number,
  ) {
    super(
      new RingGeometry(radius * 0.7, radius, 40).rotateX(-Math.PI / 2),
      new MeshBasicMaterial({ color: PATH_COLOR, depthWrite: false }),
    );
    this.renderOrder = 2;
    this.name = "root-marker";
  }

  override updateMatrixWorld(force?: boolean): void {
    this.joint.updateWorldMatrix(true, false);
    this.place.setFromMatrixPosition(this.joint.matrixWorld);
    this.position.set(this.place.x, this.groundY + 0.003, this.place.z);
    super.updateMatrixWorld(force);
  }
}

const UP = new Vector3(0, 1, 0);

/**
 * The skin's joints as dots and its bones as sticks from each joint to its
 * parent, in one readable colour, drawn over the mesh wherever the body is.
 * `jointRadius` in metres; sticks are half as thick.
 */
export class SkeletonOverlay extends Object3D {
  readonly bones: Bone[];
  private readonly joints: InstancedMesh;
  private readonly sticks: InstancedMesh;
  private readonly linked: [Bone, Bone][];
  private readonly radius: number;

  private constructor(
    private readonly root: Object3D,
    bones: Bone[],
    jointRadius: number,
  ) {
    super();
    this.name = "skeleton";
    this.bones = bones;
    this.radius = jointRadius;
    this.linked = bones.filter((b) => (b.parent as Bone | null)?.isBone === true).map((b) => [b, b.parent as Bone]);
    const over = (color: number) => new MeshBasicMaterial({ color, depthTest: false, depthWrite: false, transparent: true });
    this.joints = new InstancedMesh(new SphereGeometry(1, 14, 10), over(JOINT_COLOR), bones.length);
    this.sticks = new InstancedMesh(new CylinderGeometry(1, 1, 1, 8), over(SKELETON_COLOR), Math.max(this.linked.length, 1));
    this.sticks.count = this.linked.length;
    for (const part of [this.sticks, this.joints]) {
      // Their bounds move with the body; the frustum test would use the first pose's.
      part.frustumCulled = false;
      this.add(part);
    }
    this.sticks.renderOrder = OVER_BODY;
    this.joints.renderOrder = OVER_BODY + 1;
  }

  /** The overlay of every bone under `root`, or null for a model without bones. */
  static of(root: Object3D, jointRadius: number): SkeletonOverlay | null {
    const bones: Bone[] = [];
    root.traverse((o) => {
      if ((o as Bone).isBone) bones.push(o as Bone);
    });
    return bones.length === 0 ? null : new SkeletonOverlay(root, bones, jointRadius);
  }

  override updateMatrixWorld(force?: boolean): void {
    if (this.visible) this.follow();
    super.updateMatrixWorld(force);
  }

  private follow(): void {
    // The body may come later in the scene than this overlay: its joints are
    // brought up to date here, before they are read.
    this.root.updateWorldMatrix(true, true);
    const at = new Vector3();
    const to = new Vector3();
    const m = new Matrix4();
    const q = new Quaternion();
    const s = new Vector3();
    s.setScalar(this.radius);
    this.bones.forEach((bone, i) => {
      at.setFromMatrixPosition(bone.matrixWorld);
      this.joints.setMatrixAt(i, m.compose(at, q.identity(), s));
    });
    this.linked.forEach(([bone, parent], i) => {
      at.setFromMatrixPosition(bone.matrixWorld);
      to.setFromMatrixPosition(parent.matrixWorld);
      const length = at.distanceTo(to);
      const middle = at.add(to).multiplyScalar(0.5);
      if (length > 0) q.setFromUnitVectors(UP, to.sub(middle).normalize());
      const thickness = this.radius / 2;
      this.sticks.setMatrixAt(i, m.compose(middle, q, new Vector3(thickness, length, thickness)));
    });
    this.joints.instanceMatrix.needsUpdate = true;
    this.sticks.instanceMatrix.needsUpdate = true;
  }

  dispose(): void {
    for (const part of [this.joints, this.sticks]) {
      part.geometry.dispose();
      (part.material as Material).dispose();
      part.dispose();
    }
  }
}

/** Empties `holder` of the overlays it has, freeing their buffers, and puts `next` in. */
export function replaceOverlays(holder: Object3D, next: Object3D[]): void {
  for (const old of [...holder.children]) {
    holder.remove(old);
    if (old instanceof SkeletonOverlay) {
      old.dispose();
      continue;
    }
    old.traverse((o) => {
      const drawn = o as Mesh;
      drawn.geometry?.dispose();
      (drawn.material as Material | undefined)?.dispose();
    });
  }
  if (next.length > 0) holder.add(...next);
}

export interface ModelOverlays {
  /** Everything to put in the viewer's overlay holder. */
  objects: Object3D[];
  groundY: number;
  /** Points of the path on the ground; 0 without motion or joints. */
  pathPoints: number;
  skeleton: SkeletonOverlay | null;
}

// Places nearer than this along the path are one place.
const PATH_GAP = 0.01;

/**
 * The overlays of a model just loaded: the grid at its lowest point over the
 * clip (`bounds`, measured over the clip's poses) spanning the body and its
 * path, the hips' path over the clip's frames with the ring that follows
 * them, and the skeleton (hidden until asked for). The body is put back in
 * the pose it was in.
 */
export function overlaysFor(root: Object3D, motion: Motion | undefined, timing: Timing, bounds: Box3): ModelOverlays {
  const groundY = bounds.isEmpty() ? 0 : bounds.min.y;
  const height = bounds.isEmpty() ? 1.7 : Math.max(bounds.max.y - bounds.min.y, 0.1);
  const span = bounds.isEmpty()
    ? { minX: 0, maxX: 0, minZ: 0, maxZ: 0 }
    : { minX: bounds.min.x, maxX: bounds.max.x, minZ: bounds.min.z, maxZ: bounds.max.z };
  const objects: Object3D[] = [];

  let pathPoints = 0;
  const joints = skinJoints(root);
  const hips = joints[rootJointIndex(joints.map((b) => ({ name: b.name, parent: joints.indexOf(b.parent as Bone) })))];
  if (motion !== undefined && timing.lastFrame > 0 && hips !== undefined) {
    const was = motion.time;
    const points = pathOnGround(sampleJointPath(hips, (t) => poseAt(motion, t), timing), groundY, PATH_GAP);
    poseAt(motion, was);
    for (let i = 0; i < points.length; i += 3) {
      span.minX = Math.min(span.minX, points[i]);
      span.maxX = Math.max(span.maxX, points[i]);
      span.minZ = Math.min(span.minZ, points[i + 2]);
      span.maxZ = Math.max(span.maxZ, points[i + 2]);
    }
    pathPoints = points.length / 3;
    if (pathPoints > 1) objects.push(pathLine(points));
    objects.push(new GroundMarker(hips, groundY, height * 0.06));
  }
  objects.unshift(groundGrid(gridPlacement(span), groundY));

  const skeleton = SkeletonOverlay.of(root, height * 0.012);
  if (skeleton !== null) {
    skeleton.visible = false;
    objects.push(skeleton);
  }
  return { objects, groundY, pathPoints, skeleton };
}

/** The joints of the model's first skin in the skin's order; else every bone under it. */
function skinJoints(root: Object3D): Bone[] {
  let skin: SkinnedMesh | undefined;
  const bones: Bone[] = [];
  root.traverse((o) => {
    if (skin === undefined && (o as SkinnedMesh).isSkinnedMesh) skin = o as SkinnedMesh;
    if ((o as Bone).isBone) bones.push(o as Bone);
  });
  return skin?.skeleton.bones ?? bones;
}
