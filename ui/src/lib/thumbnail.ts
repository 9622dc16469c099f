// The picture of a body that the Recent list shows: the model in the first
// frame of its motion, framed by frameCamera as the viewer frames a model,
// drawn by the viewer's own renderer into an offscreen target, so the view
// on screen stays as it was.

import { PerspectiveCamera, SRGBColorSpace, WebGLRenderTarget } from "three";
import type { Object3D } from "three";
import { modelBounds } from "./bounds";
import { frameCamera } from "./framing";
import { poseAt, type Motion } from "./model";
import type { ViewerScene } from "./scene";

/** Its side in pixels: a square, so every row's picture has one shape. */
export const THUMBNAIL_SIZE = 256;

export interface Picture {
  width: number;
  height: number;
  /** RGBA, rows top first, colour not multiplied by alpha (as a PNG holds it). */
  data: Uint8ClampedArray<ArrayBuffer>;
}

/**
 * Draws the model into a square of `size` pixels on a clear background,
 * without the grid, path or skeleton. The body is put back in the pose it
 * was in; nothing drawn reaches the viewer's canvas.
 */
export function renderThumbnail(
  view: ViewerScene,
  root: Object3D,
  motion: Motion | undefined,
  size = THUMBNAIL_SIZE,
): Picture {
  const { renderer, scene, overlays } = view;
  const time = motion?.time ?? 0;
  const overlaysShown = overlays.visible;
  // An sRGB target: the GPU encodes the colours as it does for the canvas.
  const target = new WebGLRenderTarget(size, size, { samples: 4, colorSpace: SRGBColorSpace });
  const pixels = new Uint8Array(size * size * 4);
  const previous = renderer.getRenderTarget();
  try {
    if (motion) poseAt(motion, 0);
    const { position, target: centre } = frameCamera(modelBounds(root, []));
    const camera = new PerspectiveCamera(view.camera.fov, 1, view.camera.near, view.camera.far);
    camera.position.copy(position);
    camera.lookAt(centre);
    overlays.visible = false;
    renderer.setRenderTarget(target);
    renderer.render(scene, camera);
    renderer.readRenderTargetPixels(target, 0, 0, size, size, pixels);
  } finally {
    renderer.setRenderTarget(previous);
    overlays.visible = overlaysShown;
    if (motion) poseAt(motion, time);
    target.dispose();
  }
  return { width: size, height: size, data: pictureRows(pixels, size, size) };
}

/**
 * What the GPU reads back (rows bottom first, colour multiplied by alpha
 * where the body's edge blends into the clear background) as a picture.
 */
export function pictureRows(pixels: Uint8Array, width: number, height: number): Uint8ClampedArray<ArrayBuffer> {
  const out = new Uint8ClampedArray(width * height * 4);
  const stride = width * 4;
  for (let y = 0; y < height; y++) {
    const from = (height - 1 - y) * stride;
    for (let x = 0; x < stride; x += 4) {
      const a = pixels[from + x + 3];
      const to = y * stride + x;
      for (let c = 0; c < 3; c++) out[to + c] = a === 0 ? 0 : Math.round((pixels[from + x + c] * 255) / a);
      out[to + 3] = a;
    }
  }
  return out;
}

/** The picture as PNG file bytes. */
export async function encodePng(picture: Picture): Promise<Uint8Array> {
  const canvas = document.createElement("canvas");
  canvas.width = picture.width;
  canvas.height = picture.height;
  const context = canvas.getContext("2d");
  if (context === null) throw new Error("no 2D canvas to encode the picture");
  context.putImageData(new ImageData(picture.data, picture.width, picture.height), 0, 0);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (blob === null) throw new Error("the picture could not be encoded as PNG");
  return new Uint8Array(await blob.arrayBuffer());
}
