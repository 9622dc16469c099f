// The HMR engines as the screen names them.

import type { Engine } from "./types";

export const ENGINES: readonly { engine: Engine; label: string }[] = [
  { engine: "gvhmr", label: "GVHMR" },
  { engine: "sam3dbody", label: "SAM 3D Body" },
];

export function engineLabel(engine: Engine): string {
  return ENGINES.find((e) => e.engine === engine)?.label ?? engine;
}
