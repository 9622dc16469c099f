// The viewer's fixed 3D set-up: renderer, camera, orbit controls, lights and
// a holder for the overlays (the ground grid, until a model brings its own).
// Models are added to and removed from `scene` by the viewer.

import { AmbientLight, DirectionalLight, Object3D, PerspectiveCamera, Scene, WebGLRenderer } from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { gridPlacement } from "./groundPath";
import { groundGrid } from "./overlays";

export interface ViewerScene {
  renderer: WebGLRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  controls: OrbitControls;
  /** Grid, path and skeleton: drawn to judge the body, left out of its picture. Not a group, so never taken for a model. */
  overlays: Object3D;
}

export function createViewerScene(canvas: HTMLCanvasElement): ViewerScene {
  const renderer = new WebGLRenderer({
    canvas,
    antialias: true,
    alpha: true,
    preserveDrawingBuffer: false,
  });
  renderer.setPixelRatio(window.devicePixelRatio);

  const scene = new Scene();

  const camera = new PerspectiveCamera(45, 1, 0.01, 100);
  camera.position.set(0, 1.2, 3.2);

  const controls = new OrbitControls(camera, canvas);
  controls.target.set(0, 0.8, 0);
  controls.enableDamping = true;
  controls.dampingFactor = 0.05;
  controls.update();

  scene.add(new AmbientLight(0xffffff, 1.2));

  const key = new DirectionalLight(0xffffff, 2.2);
  key.position.set(2, 4, 3);
  scene.add(key);

  const fill = new DirectionalLight(0x8899ff, 0.8);
  fill.position.set(-3, 2, -2);
  scene.add(fill);

  const overlays = new Object3D();
  overlays.name = "overlays";
  overlays.add(groundGrid(gridPlacement({ minX: 0, maxX: 0, minZ: 0, maxZ: 0 }), 0));
  scene.add(overlays);

  return { renderer, scene, camera, controls, overlays };
}

/** Drawing size follows the layout size of the canvas's parent. */
export function resizeViewer({ renderer, camera }: ViewerScene, width: number, height: number): void {
  renderer.setSize(width, height, false);
  camera.aspect = width / Math.max(height, 1);
  camera.updateProjectionMatrix();
}
