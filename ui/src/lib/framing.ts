import { Box3, Vector3 } from "three";

export interface Framing {
  position: Vector3;
  target: Vector3;
}

/** Camera placement that looks at the model's centre from the front right, slightly above. */
export function frameCamera(bounds: Box3): Framing {
  const size = bounds.getSize(new Vector3());
  const centre = bounds.getCenter(new Vector3());
  const s = Math.max(size.x, size.y, size.z) || 1;
  return {
    position: centre.clone().add(new Vector3(s, s * 0.45, s * 2.1)),
    target: centre,
  };
}
