// The HMR engines as the screen names them, and what each does in a line.

import type { Engine } from "./types";

export const ENGINES: readonly { engine: Engine; label: string; about: string }[] = [
  {
    engine: "gvhmr",
    label: "GVHMR",
    about: "World-grounded whole-body motion of one person; needs the SMPL-X body model, which you download",
  },
  {
    engine: "sam3dbody",
    label: "SAM 3D Body",
    about: "A full body mesh for every frame; the install downloads all its models",
  },
];

export function engineLabel(engine: Engine): string {
  return ENGINES.find((e) => e.engine === engine)?.label ?? engine;
}
