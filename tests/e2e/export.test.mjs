// Exporting a finished job's body from the window: the "Export…" menu, the
// shell's save dialog (a real GTK file chooser), the conversion with its
// progress, and the file it leaves: BVH and GLB written by the core, FBX by
// the real Blender. A cancelled conversion leaves nothing behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { chmodSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { App, shotsDir, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, saveInFileDialog } from './screen_support.mjs';

// A finished job's large line: what it made and in how long, as the core says it.
const FINISHED = /^Finished · (\d+ frames?|a body without motion) in \d+ (s|min)/;

const DIALOG = 'Export the animated body';

let dir;
let fixtures;
before(() => {
  dir = tempDir('movelta-export-');
  fixtures = makeFixtures(dir);
});
after(() => rmSync(dir, { recursive: true, force: true }));

async function windowShot(app, name) {
  await sleep(800);
  app.saveWindowShot(join(shotsDir(), `export-${name}.png`));
}

const drop = (app, paths) => app.exec(`window.__movelta_drag('drop', args[0]);`, paths);
const status = (app) => app.exec(`const s = document.querySelector('[data-testid=export-status]');
  return s ? { state: s.dataset.state, text: s.querySelector('.text').textContent } : null;`);

// The menu's format, then the save dialog with `path`.
async function exportAs(app, format, path, shot) {
  await saveInFileDialog(async () => {
    await app.click('[data-testid=export-button]');
    await app.click(`[data-testid=export-option][data-format=${format}]`);
  }, DIALOG, path, shot);
}

async function waitUntilSaved(app, what) {
  return waitFor(async () => {
    const s = await status(app);
    if (s?.state === 'failed') throw new Error(`the export failed: ${s.text}`);
    return s?.state === 'saved' ? s.text : null;
  }, { timeout: 120000, interval: 200, what });
}

test('a finished job exports to FBX, BVH and GLB from the window', async (t) => {
  const s = installedSetup();
  const out = join(dir, 'exports');
  const video = join(dir, 'Morning Walk.mp4');
  writeFileSync(video, 'not really a video\n');
  // Blender through a wrapper that, while `slow` exists, first waits in the
  // same process group: a conversion long enough to be cancelled. The wait
  // is this test's own (another run of the suite may wait beside it).
  const slow = join(dir, 'slow');
  const wait = `sleep 613.${process.pid}`;
  const blender = join(dir, 'blender-wrapper');
  writeFileSync(blender, `#!/bin/sh\nif [ -e '${slow}' ]; then ${wait}; fi\nexec blender "$@"\n`);
  chmodSync(blender, 0o755);
  s.fakes.script('comfy', { run: { outputs: [
    { name: 'movelta_mask_00001_.mp4', content: 'mask' },
    { name: 'preview3d_00001_.glb', copy_from: fixtures.walk },
  ] } });
  const app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_BLENDER: blender } });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  await app.click('[data-testid=engine-sam3dbody]');
  await drop(app, [video]);
  await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
  const mesh = await waitFor(() => app.exec(`return document.querySelector('[data-testid=artifacts-line]')?.textContent ?? null;`),
    { what: 'the artifacts line' });
  const meshPath = join(mesh.replace(/^artifacts: /, ''), 'mesh.glb');
  spawnSync('mkdir', ['-p', out]);

  await t.test('the menu offers the three formats, FBX first', async () => {
    await app.click('[data-testid=export-button]');
    const options = await app.exec(`return [...document.querySelectorAll('[data-testid=export-option]')]
      .map((o) => [o.dataset.format, o.querySelector('.label').textContent]);`);
    assert.deepEqual(options, [['fbx', 'FBX'], ['bvh', 'BVH'], ['glb', 'GLB']]);
    await windowShot(app, 'menu');
    // Escape closes it without exporting.
    await app.exec(`document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
    await waitFor(async () => (await app.exec(`return document.querySelector('[data-testid=export-menu]') === null;`)) || null,
      { what: 'the menu to close' });
    assert.equal(await status(app), null);
  });

  await t.test('FBX: the real Blender writes the file named in the dialog', async () => {
    // No extension typed: the chosen format's is added.
    await exportAs(app, 'fbx', join(out, 'walk take'), join(shotsDir(), 'export-dialog.png'));
    const text = await waitUntilSaved(app, 'the FBX export');
    const file = join(out, 'walk take.fbx');
    assert.equal(text, `Saved ${file}`);
    assert.equal(readFileSync(file).subarray(0, 18).toString('latin1'), 'Kaydara FBX Binary');
    await windowShot(app, 'fbx-saved');
  });

  await t.test('BVH: the skeleton and its motion', async () => {
    await exportAs(app, 'bvh', join(out, 'walk.bvh'));
    assert.equal(await waitUntilSaved(app, 'the BVH export'), `Saved ${join(out, 'walk.bvh')}`);
    const bvh = readFileSync(join(out, 'walk.bvh'), 'utf8');
    assert.match(bvh, /^HIERARCHY\nROOT /);
    assert.match(bvh, /\nFrames: 300\nFrame Time: 0\.0333333/);
  });

  await t.test('GLB: the model as shown, byte for byte', async () => {
    await exportAs(app, 'glb', join(out, 'walk.glb'));
    await waitUntilSaved(app, 'the GLB export');
    assert.ok(readFileSync(join(out, 'walk.glb')).equals(readFileSync(meshPath)));
  });

  await t.test('a cancelled FBX conversion leaves no file and no Blender behind', async () => {
    writeFileSync(slow, '');
    await exportAs(app, 'fbx', join(out, 'cancelled.fbx'));
    await waitFor(async () => ((await status(app))?.state === 'running') || null, { what: 'the conversion to run' });
    await windowShot(app, 'fbx-running');
    await app.click('[data-testid=export-cancel]');
    await waitFor(async () => ((await status(app)) === null) || null, { timeout: 20000, what: 'the export to end' });
    assert.deepEqual(readdirSync(out).sort(), ['walk take.fbx', 'walk.bvh', 'walk.glb']);
    const left = spawnSync('pgrep', ['-fx', wait], { encoding: 'utf8' }).stdout.trim();
    assert.equal(left, '', 'the wait in Blender\'s process group was ended');
    rmSync(slow);
    // The button is free again.
    assert.equal(await app.exec(`return document.querySelector('[data-testid=export-button]').disabled;`), false);
  });
});
