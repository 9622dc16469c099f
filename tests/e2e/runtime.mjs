// Data-dir layouts and doubles for window tests.
import { mkdirSync, writeFileSync, symlinkSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { fakesBin } from './harness.mjs';

// Everything an installed runtime has, with comfy-cli being the double.
export function makeCompleteRuntime(dataDir) {
  const repo = join(dataDir, 'comfy', 'ComfyUI');
  mkdirSync(join(dataDir, 'bin'), { recursive: true });
  symlinkSync(join(fakesBin, 'comfy'), join(dataDir, 'bin', 'comfy'));
  for (const d of ['.venv/bin', 'output', 'custom_nodes/ComfyUI-MotionCapture', 'custom_nodes/ComfyUI-VideoHelperSuite',
    'models/checkpoints', 'models/detection']) {
    mkdirSync(join(repo, d), { recursive: true });
  }
  writeFileSync(join(repo, 'main.py'), '');
  writeFileSync(join(repo, '.venv/bin/python'), '');
  writeFileSync(join(repo, 'models/checkpoints/sam3.1_multiplex_fp16.safetensors'), 'w');
  writeFileSync(join(repo, 'models/detection/sam_3d_body_dinov3_bf16.safetensors'), 'w');
  return repo;
}

// A folder for the doubles' scripts and log, and the app environment that uses them.
export function fakeSetup(scripts = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'movelta-fakes-'));
  const write = (tool, script) => writeFileSync(join(dir, `${tool}.json`), JSON.stringify(script));
  write('curl', { exit: 7 });
  for (const [tool, script] of Object.entries(scripts)) write(tool, script);
  return {
    dir,
    write,
    env: { PATH: `${fakesBin}:${process.env.PATH}`, MOVELTA_FAKE_DIR: dir },
    log: async () => {
      const { readFileSync, existsSync } = await import('node:fs');
      const f = join(dir, 'log.jsonl');
      return existsSync(f) ? readFileSync(f, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
    },
  };
}
