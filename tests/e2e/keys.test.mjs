// The window by the keyboard, and by a pointer on a list that scrolls:
// Ctrl+E and the Export menu's arrows, the Tab order as the screen reads,
// focus rings drawn whole, and a press on a half-hidden row of the Queue.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, KEY, waitFor } from './harness.mjs';
import { installedSetup, makeFixtures, tempDir, executing } from './screen_support.mjs';

let fixtures;
const dir = tempDir('movelta-keys-');
after(() => rmSync(dir, { recursive: true, force: true }));

// A body on screen at start: the model named by MOVELTA_AUTO_GLB.
async function withBody() {
  fixtures ??= makeFixtures(dir);
  const s = installedSetup();
  const glb = join(s.data, 'models-for-start', 'walk.glb');
  mkdirSync(join(s.data, 'models-for-start'));
  copyFileSync(fixtures.walk, glb);
  const app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_AUTO_GLB: glb } });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=play-pause]', '⏸', { timeout: 20000 });
  return app;
}

const focused = (app) => app.exec(`const el = document.activeElement;
  return el?.dataset.testid ?? el?.closest('[data-testid]')?.dataset.testid ?? el?.tagName ?? null;`);

test('Ctrl+E opens the Export menu, where the arrows move and Esc goes back', async () => {
  const app = await withBody();
  await app.exec(`document.activeElement?.blur();`);
  await app.chord(KEY.CTRL, 'e');
  await app.waitForText('[data-testid=export-menu]', /FBX/);
  const format = () => app.exec(`return document.activeElement?.dataset.format ?? null;`);
  assert.equal(await format(), 'fbx');
  const seen = [];
  for (const key of [KEY.DOWN, KEY.DOWN, KEY.DOWN, KEY.UP, KEY.END, KEY.HOME]) {
    await app.pressKeys(key);
    seen.push(await format());
  }
  assert.deepEqual(seen, ['bvh', 'glb', 'fbx', 'glb', 'glb', 'fbx']);
  await app.pressKeys(KEY.ESCAPE);
  await waitFor(async () => (await app.text('[data-testid=export-menu]')) === null, { what: 'the menu to close' });
  assert.equal(await focused(app), 'export-button');
});

// Whether the page draws a focused element's ring (an outline, or the view's
// inset one), and whether a box it lies in (a list that scrolls, a rounded
// switch) cuts any of it off.
const RING = `
  const el = document.activeElement;
  const style = getComputedStyle(el);
  const r = el.getBoundingClientRect();
  const grow = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  const drawn = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
  // The view draws its ring inside its own edge, where nothing cuts it.
  if (!drawn && getComputedStyle(el, '::after').boxShadow.includes('inset')) return { drawn: true, clippedBy: null };
  for (let box = el.parentElement; box; box = box.parentElement) {
    const s = getComputedStyle(box);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const b = box.getBoundingClientRect();
    if (ring.left < b.left - 0.5 || ring.top < b.top - 0.5 || ring.right > b.right + 0.5 || ring.bottom > b.bottom + 0.5) {
      return { drawn, clippedBy: box.className || box.tagName };
    }
  }
  return { drawn, clippedBy: null };`;

test('Tab follows the screen: the header, the left column, the view and its corner, the timeline', async () => {
  const app = await withBody();
  await app.exec(`document.activeElement?.blur();`);
  const order = [];
  for (let i = 0; i < 12; i++) {
    await app.pressKeys(KEY.TAB);
    const id = await focused(app);
    if (order.includes(id)) break;
    order.push(id);
    // Each ring is drawn, and whole.
    assert.deepEqual(await app.exec(RING), { drawn: true, clippedBy: null }, `the ring of ${id}`);
  }
  assert.deepEqual(order.slice(0, 4), ['engine-gvhmr', 'engine-sam3dbody', 'settings-button', 'drop-zone']);
  const at = (id) => { assert.ok(order.includes(id), `${id} in ${order}`); return order.indexOf(id); };
  assert.ok(at('viewer') < at('skeleton-toggle') && at('skeleton-toggle') < at('export-button') &&
            at('export-button') < at('scrubber'), JSON.stringify(order));
});

test('a press on a half-hidden row of the Queue opens its job', async () => {
  const s = installedSetup();
  const app = await App.start({ home: s.home, env: s.env });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  // The smallest window: the Queue shows two rows and a half.
  await app.setWindowRect({ width: 820, height: 560 });
  s.fakes.script('comfy', { run: { events: [executing('1')], hold: join(s.fakes.dir, 'never') } });
  await app.click('[data-testid=engine-sam3dbody]');
  const names = ['one.mp4', 'two.mp4', 'three.mp4', 'four.mp4', 'five.mp4'];
  const paths = names.map((n) => { const p = join(dir, n); writeFileSync(p, 'not really a video\n'); return p; });
  await app.exec(`window.__movelta_drag('drop', args[0]);`, paths);
  await waitFor(async () => (await app.exec(`return [...document.querySelectorAll('[data-testid=queue-row]')].filter((r) => r.dataset.jobId).length;`)) === 5,
    { what: 'five rows in the queue' });
  // The first row that the list cuts through, and a point on its visible part.
  const half = await app.exec(`
    const list = document.querySelector('[data-testid=queue] ul').getBoundingClientRect();
    const row = [...document.querySelectorAll('[data-testid=queue-row]')].find((r) => {
      const b = r.getBoundingClientRect();
      return b.top < list.bottom - 6 && b.bottom > list.bottom + 6;
    });
    if (!row) return null;
    const b = row.getBoundingClientRect();
    return { id: row.dataset.jobId, name: row.querySelector('[data-testid=queue-name]').innerText,
             x: b.left + 40, y: b.top + Math.min(8, (list.bottom - b.top) / 2) };`);
  assert.ok(half, 'a row half hidden by the list');
  assert.notEqual(await app.text('[data-testid=job-video]'), half.name);
  await app.mouse({ move: [half.x, half.y] }, { down: true }, { up: true });
  await app.waitForText('[data-testid=job-video]', half.name);
  // Now whole in view.
  assert.ok(await app.exec(`
    const list = document.querySelector('[data-testid=queue] ul').getBoundingClientRect();
    const b = document.querySelector('[data-testid=queue-row][data-job-id="' + args[0] + '"]').getBoundingClientRect();
    return b.top >= list.top - 0.5 && b.bottom <= list.bottom + 0.5;`, half.id));
});
