// Data-dir layouts and doubles for window tests.
import { writeFileSync, mkdtempSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { fakesBin } from './harness.mjs';

// Everything an installed runtime has, with comfy-cli being the double: the
// workspace, the node packs at their commits, every model file and GVHMR's
// body model.
export function makeCompleteRuntime(dataDir) {
  execFileSync(join(fakesBin, 'movelta-test-fixture'), ['complete-runtime', dataDir]);
  return join(dataDir, 'comfy', 'ComfyUI');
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

// The smallest GLB a job takes as its result: one empty scene, its bytes all
// ASCII, so it travels in the doubles' JSON scripts as a string.
export function emptySceneGlb() {
  let json = '{"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[]}]}';
  while (json.length % 4) json += ' ';
  const u32 = (n) => String.fromCharCode(n & 255, (n >> 8) & 255, (n >> 16) & 255, n >>> 24);
  return 'glTF' + u32(2) + u32(12 + 8 + json.length) + u32(json.length) + 'JSON' + json;
}
