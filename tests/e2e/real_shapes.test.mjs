// Bodies shaped like the real results in the real window: SAM 3D Body's GLB
// (127 bones, 18,439 vertices, two influence sets, 72 morph targets; of one
// person and of two), each as a finished job's result: the viewer draws it
// and plays its clip at the file's own rate, the Recent list pictures it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync, writeFileSync } from 'node:fs';
import { App, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, rectOf, countPixels } from './screen_support.mjs';

const FINISHED = /^Finished · (\d+ frames?|a body without motion) in \d+ (s|min)/;

// The real writers give the body no material: three.js draws it in its
// default grey, lit, darker than the view's background (about 244) and its
// grid (180 and lighter).
const isBody = ([r, g, b]) => Math.max(r, g, b) < 165 && Math.min(r, g, b) > 30 && Math.max(r, g, b) - Math.min(r, g, b) < 20;

let dir;
let fixtures;
before(() => {
  dir = tempDir('movelta-real-shapes-');
  fixtures = makeFixtures(dir);
});
after(() => rmSync(dir, { recursive: true, force: true }));

const viewer = (app) => app.exec(`
  const v = document.querySelector('[data-testid=viewer]').dataset;
  return { fps: Number(v.fps), lastFrame: Number(v.lastFrame), playing: v.playing === 'true' };`);

async function bodyPixels(app) {
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  const rect = await rectOf(app, '[data-testid=viewer-canvas]');
  const below = 56; // under the view's buttons
  return countPixels(decodePng(await app.screenshotPng()), { ...rect, y: rect.y + below, height: rect.height - below }, isBody);
}

for (const c of [
  { name: 'sam3d-one', file: 'sam3d', fps: 30, lastFrame: 299 },
  { name: 'sam3d-two', file: 'sam3dTwo', fps: 24, lastFrame: 95 },
]) {
  test(`SAM 3D Body's real-shaped result (${c.name}) is drawn and plays`, async () => {
    const s = installedSetup();
    const video = join(dir, `${c.name}.mp4`);
    writeFileSync(video, 'not really a video\n');
    s.fakes.script('comfy', { run: { outputs: [
      { name: 'movelta_mask_00001_.mp4', content: 'mask' },
      { name: 'preview3d_00001_.glb', copy_from: fixtures[c.file] },
    ] } });
    const app = await App.start({ home: s.home, env: s.env });
    after(async () => { await app.stop(); s.dispose(); });
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    await app.click('[data-testid=engine-sam3dbody]');
    await app.exec(`window.__movelta_drag('drop', args[0]);`, [video]);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    await waitFor(async () => (await bodyPixels(app)) > 100 || null,
      { timeout: 30000, interval: 300, what: 'the body in the viewer' });
    // The Recent list pictures the result: the body, drawn in its thumbnail.
    await waitFor(() => app.exec(`return (document.querySelector('[data-testid=recent-thumb]')?.naturalWidth ?? 0) > 0;`) || null,
      { timeout: 20000, what: 'the picture of the result in the Recent list' });
    const thumb = await rectOf(app, '[data-testid=recent-thumb]');
    assert.ok(countPixels(decodePng(await app.screenshotPng()), thumb, isBody) > 10, 'the body in the picture');
    const st = await viewer(app);
    assert.deepEqual([st.fps, st.lastFrame, st.playing], [c.fps, c.lastFrame, true]);
    await sleep(800);
    app.saveWindowShot(join(shotsDir(), `real-shapes-${c.name}.png`));
  });
}
