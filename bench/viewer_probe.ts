// Bundled by page_bench.mjs and run inside the app's page: the viewer's load
// path (read_artifact, glTF parse, model swap, bounds over the clip's poses,
// the clip's timing, the overlays with the hips' path over every frame,
// framing) against the read and the parse alone, with the page's own code.
import { Object3D, Scene } from "three";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";
import { modelBounds } from "../ui/src/lib/bounds";
import { frameCamera } from "../ui/src/lib/framing";
import { motionTiming, replaceModel } from "../ui/src/lib/model";
import { overlaysFor, replaceOverlays } from "../ui/src/lib/overlays";

// The page's command bridge, without installing its event hooks again.
async function readArtifact(path: string): Promise<ArrayBuffer> {
  const res = await fetch("/ipc/read_artifact", { method: "POST", body: JSON.stringify({ path }) });
  if (res.status !== 200) throw new Error(await res.text());
  return res.arrayBuffer();
}

const loader = new GLTFLoader();
const scene = new Scene();
const overlays = new Object3D();

async function parseOnly(path: string): Promise<number> {
  const t0 = performance.now();
  const gltf = await loader.parseAsync(await readArtifact(path), "");
  const t = performance.now() - t0;
  if (!gltf.scene) throw new Error("no scene");
  return t;
}

async function full(path: string): Promise<number> {
  const t0 = performance.now();
  const gltf = await loader.parseAsync(await readArtifact(path), "");
  const motion = replaceModel(scene, gltf.scene, gltf.animations);
  const bounds = modelBounds(gltf.scene, gltf.animations);
  const shown = overlaysFor(gltf.scene, motion, motionTiming(gltf.animations), bounds);
  replaceOverlays(overlays, shown.objects);
  const framing = frameCamera(bounds);
  const t = performance.now() - t0;
  if (!Number.isFinite(framing.position.y)) throw new Error("no framing");
  return t;
}

(window as unknown as { __viewerProbe: unknown }).__viewerProbe = { parseOnly, full };
