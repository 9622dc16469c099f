import { Box3, Vector3 } from "three";
import { expect, it } from "vitest";
import { frameCamera } from "./framing";

type V = [number, number, number];

it.each<[string, V, V, V, V]>([
  ["a standing body", [-0.5, 0, -0.5], [0.5, 2, 0.5], [2, 1.9, 4.2], [0, 1, 0]],
  ["a point", [1, 2, 3], [1, 2, 3], [2, 2.45, 5.1], [1, 2, 3]],
  ["a wide flat model", [-2, 0, -1], [2, 0.5, 1], [4, 2.05, 8.4], [0, 0.25, 0]],
])("frames %s", (_, min, max, position, target) => {
  const framing = frameCamera(new Box3(new Vector3(...min), new Vector3(...max)));
  expect(framing.position.toArray().map((x) => +x.toFixed(9))).toEqual(position);
  expect(framing.target.toArray()).toEqual(target);
});
