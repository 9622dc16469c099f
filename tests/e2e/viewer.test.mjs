// Judging a finished job's body in the viewer of the real window: the time
// line under it (scrubbing, the instant and frame it reads, play and pause,
// speed, looping), the keys of the focused view, and the overlays (the
// skeleton over the body, the grid at its lowest point and the path of its
// hips on it), at the window's usual and smallest sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { rmSync, writeFileSync } from 'node:fs';
import { App, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, rectOf, countPixels, isOrange, diffPixels } from './screen_support.mjs';

// A finished job's large line: what it made and in how long, as the core says it.
const FINISHED = /^Finished · (\d+ frames?|a body without motion) in \d+ (s|min)/;

const KEY = { space: ' ', left: '\uE012', right: '\uE014', home: '\uE011', tab: '\uE004' };
// stroll.glb: 121 frames at 24 fps, 5 s.
const FPS = 24;
const LAST_FRAME = 120;
const DURATION = LAST_FRAME / FPS;

let dir;
let fixtures;
before(() => {
  dir = tempDir('movelta-viewer-');
  fixtures = makeFixtures(dir);
});
after(() => rmSync(dir, { recursive: true, force: true }));

async function windowShot(app, name) {
  await sleep(800);
  const file = join(shotsDir(), `viewer-${name}.png`);
  app.saveWindowShot(file);
  return file;
}

async function resizeWindow(app, width, height) {
  await app.setWindowRect({ width, height });
  await waitFor(() => app.exec(`return window.innerWidth === args[0] && window.innerHeight === args[1];`, width, height),
    { what: `the page at ${width}x${height}` });
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
}

// The viewer's clock and overlays as the page states them.
const state = (app) => app.exec(`
  const v = document.querySelector('[data-testid=viewer]').dataset;
  return { time: Number(v.time), frame: Number(v.frame), fps: Number(v.fps), lastFrame: Number(v.lastFrame),
           playing: v.playing === 'true', speed: Number(v.speed), loop: v.loop === 'true', skeleton: v.skeleton,
           groundY: Number(v.groundY), pathPoints: Number(v.pathPoints),
           instant: document.querySelector('[data-testid=timeline-instant]')?.textContent ?? null,
           playButton: document.querySelector('[data-testid=play-pause]')?.textContent ?? null,
           focused: document.activeElement === document.querySelector('[data-testid=viewer]') };`);

// The instant as the time line writes it, from the clock's time.
const instantText = (time) => {
  const cs = Math.round(time * 100);
  return `${Math.floor(cs / 6000)}:${String(Math.floor((cs % 6000) / 100)).padStart(2, '0')}.${String(cs % 100).padStart(2, '0')}` +
         ` · frame ${Math.min(Math.round(time * FPS), LAST_FRAME)}`;
};

// The view's pixels below its buttons (the skeleton toggle wears the skeleton's colour),
// once the clock's latest change has been drawn and the drawing shown: a key
// or a click changes the clock at once, the picture at the next frames.
async function viewerShot(app) {
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  const rect = await rectOf(app, '[data-testid=viewer-canvas]');
  const below = 56;
  return { img: decodePng(await app.screenshotPng()), rect: { ...rect, y: rect.y + below, height: rect.height - below } };
}

// The skeleton's sticks are a light cyan; nothing else in the view is.
const isSkeleton = ([r, g, b]) => g > 170 && b > 200 && r < 150;
// The path and its ring are the violet of the page's accent.
const isPath = ([r, g, b]) => b > 150 && b - g > 60 && b - r > 20;
// Grid lines: a grey a little bluer than the view's background.
const isGrid = ([r, g, b]) => b - r >= 3 && b - r <= 30 && Math.abs(r - g) <= 6;

// How far the clock moves per second of the page's own clock, at `speed`,
// measured over the same stretch of the page's time for every speed.
async function clockRate(app, speed) {
  await app.click(`[data-testid=speed][data-speed="${speed}"]`);
  return app.exec(`
    const viewer = document.querySelector('[data-testid=viewer]');
    const read = () => [performance.now(), Number(viewer.dataset.time)];
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    await frame();
    const [t0, c0] = read();
    await new Promise((r) => setTimeout(r, 700));
    await frame();
    const [t1, c1] = read();
    return (c1 - c0) / ((t1 - t0) / 1000);`);
}

test('a finished job\'s body is judged on its time line', async (t) => {
  const s = installedSetup();
  const video = join(dir, 'Stroll.mp4');
  writeFileSync(video, 'not really a video\n');
  s.fakes.script('comfy', { run: { outputs: [
    { name: 'movelta_mask_00001_.mp4', content: 'mask' },
    { name: 'preview3d_00001_.glb', copy_from: fixtures.stroll },
  ] } });
  const app = await App.start({ home: s.home, env: s.env });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  await app.click('[data-testid=engine-sam3dbody]');
  await app.exec(`window.__movelta_drag('drop', args[0]);`, [video]);
  await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
  await waitFor(async () => {
    const { img, rect } = await viewerShot(app);
    return countPixels(img, rect, isOrange) > 200;
  }, { timeout: 20000, interval: 300, what: 'the body in the viewer' });

  await t.test('the time line reads the clip\'s frame rate from the file and plays it, looping', async () => {
    const st = await state(app);
    assert.deepEqual([st.fps, st.lastFrame, st.playing, st.speed, st.loop, st.playButton], [FPS, LAST_FRAME, true, 1, true, '⏸']);
    await waitFor(async () => (await state(app)).time > 0.2 || null, { what: 'the clock to run' });
    await windowShot(app, 'playing');
  });

  await t.test('scrubbing holds the clip at the instant dragged to, then plays on', async () => {
    const bar = await rectOf(app, '[data-testid=scrubber]');
    const y = bar.y + bar.height / 2;
    const shots = [];
    for (const [name, fraction] of [['early', 0.15], ['middle', 0.5], ['late', 0.9]]) {
      const x = bar.x + bar.width * fraction;
      await app.mouse({ move: [x - 20, y] }, { down: true }, { move: [x - 10, y] }, { move: [x, y] });
      after(() => app.mouse({ up: true }).catch(() => {}));
      const held = await state(app);
      assert.equal(held.playing, false, 'paused while the pointer holds the scrubber');
      // The thumb's half width at either end keeps the value within a few hundredths of the fraction.
      assert.ok(Math.abs(held.time - fraction * DURATION) < 0.04 * DURATION, `${name}: at ${held.time} s for ${fraction}`);
      assert.equal(held.frame, Math.round(held.time * FPS));
      assert.equal(held.instant, instantText(held.time));
      const value = await app.exec(`return Number(document.querySelector('[data-testid=scrubber]').value);`);
      assert.ok(Math.abs(value - held.time) < 1e-9, `the scrubber at ${value}, the clock at ${held.time}`);
      const a = await viewerShot(app);
      await sleep(300);
      const b = await viewerShot(app);
      assert.equal(diffPixels(a.img, b.img, a.rect), 0, `${name}: the pose stays while held`);
      assert.equal((await state(app)).time, held.time);
      shots.push({ name, ...a, file: await windowShot(app, `scrub-${name}`) });
      await app.mouse({ up: true });
      await waitFor(async () => (await state(app)).playing || null, { what: 'the clip to play on after the scrub' });
    }
    // Each instant shows the body elsewhere on its walk.
    for (let i = 1; i < shots.length; i++) {
      assert.ok(diffPixels(shots[i - 1].img, shots[i].img, shots[i].rect) > 2000, `${shots[i - 1].name} and ${shots[i].name} differ`);
    }
  });

  await t.test('the focused view takes Space, the arrow keys and Home', async () => {
    // A click on the view gives it the focus, as the user would.
    await app.click('[data-testid=viewer-canvas]');
    assert.equal((await state(app)).focused, true);
    assert.equal((await state(app)).playing, true);
    await app.pressKeys(KEY.space);
    const paused = await state(app);
    assert.deepEqual([paused.playing, paused.playButton], [false, '▶']);
    await app.pressKeys(KEY.space);
    assert.equal((await state(app)).playing, true);

    // An arrow pauses and steps one frame from the frame shown, to its exact instant.
    await app.pressKeys(KEY.right);
    const stepped = await state(app);
    assert.equal(stepped.playing, false);
    assert.equal(stepped.time, stepped.frame / FPS);
    await app.pressKeys(KEY.right, KEY.right);
    assert.equal((await state(app)).frame, stepped.frame + 2);
    await app.pressKeys(KEY.left);
    const back = await state(app);
    assert.equal(back.frame, stepped.frame + 1);
    assert.equal(back.instant, instantText(back.time));

    await app.pressKeys(KEY.home);
    const start = await state(app);
    assert.deepEqual([start.time, start.frame, start.instant], [0, 0, '0:00.00 · frame 0']);
    await app.pressKeys(KEY.left);
    assert.equal((await state(app)).frame, 0, 'no frame before the first');
    // Frame 0 again by the keys shows the same picture as the start.
    const atStart = await viewerShot(app);
    await app.pressKeys(KEY.right, KEY.left);
    const again = await viewerShot(app);
    assert.equal(diffPixels(atStart.img, again.img, atStart.rect), 0);
    await windowShot(app, 'keys-start');
  });

  await t.test('at 2× the clock runs twice as fast as at 1×', async () => {
    await app.pressKeys(KEY.home);
    await app.pressKeys(KEY.space);
    assert.equal((await state(app)).playing, true);
    const normal = await clockRate(app, 1);
    await app.pressKeys(KEY.home);
    const double = await clockRate(app, 2);
    await app.pressKeys(KEY.home);
    const quarter = await clockRate(app, 0.25);
    assert.ok(normal > 0, `the clock runs at 1× (${normal})`);
    assert.ok(double > 1.5 * normal, `2× runs at ${double} clip seconds a second against ${normal} at 1×`);
    assert.ok(quarter < 0.5 * normal, `0.25× runs at ${quarter} against ${normal} at 1×`);
    assert.equal(await app.exec(`return document.querySelector('[data-testid=speed][aria-pressed=true]').dataset.speed;`), '0.25');
    await app.click('[data-testid=speed][data-speed="1"]');
  });

  await t.test('without looping the clip stops at its last frame', async () => {
    await app.click('[data-testid=loop]');
    assert.equal((await state(app)).loop, false);
    const bar = await rectOf(app, '[data-testid=scrubber]');
    const y = bar.y + bar.height / 2;
    await app.mouse({ move: [bar.x + bar.width * 0.93, y] }, { down: true }, { up: true });
    const end = await waitFor(async () => {
      const st = await state(app);
      return st.playing ? null : st;
    }, { what: 'the clip to stop at its end' });
    assert.deepEqual([end.frame, end.playButton], [LAST_FRAME, '▶']);
    assert.equal(end.instant, `0:05.00 · frame ${LAST_FRAME}`);
    // Playing again starts from the beginning.
    await app.click('[data-testid=play-pause]');
    const replay = await state(app);
    assert.ok(replay.playing && replay.time < 1, `replays from ${replay.time}`);
    await app.click('[data-testid=loop]');
    assert.equal((await state(app)).loop, true);
  });

  await t.test('the skeleton shows over the body when asked, and the path lies on the grid', async () => {
    const st = await state(app);
    assert.equal(st.skeleton, 'hidden');
    assert.ok(Math.abs(st.groundY) < 0.03, `ground at ${st.groundY}`);
    assert.ok(st.pathPoints > 100, `${st.pathPoints} points on the path`);
    await app.click('[data-testid=viewer-canvas]');
    await app.pressKeys(KEY.home);
    await app.pressKeys(KEY.space);
    const off = await viewerShot(app);
    assert.equal(countPixels(off.img, off.rect, isSkeleton), 0, 'no skeleton drawn while hidden');
    assert.ok(countPixels(off.img, off.rect, isPath) > 30, 'the path and its ring are drawn');
    assert.ok(countPixels(off.img, off.rect, isGrid) > 300, 'the grid is drawn');

    await app.click('[data-testid=skeleton-toggle]');
    assert.equal((await state(app)).skeleton, 'shown');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=skeleton-toggle]').getAttribute('aria-pressed');`), 'true');
    const on = await viewerShot(app);
    assert.ok(countPixels(on.img, on.rect, isSkeleton) > 60, 'the skeleton is drawn');
    await windowShot(app, 'skeleton');
  });

  await t.test('the time line fits the smallest window; the focused view wears a ring', async () => {
    // Tabbed to from the control before it, the view shows it has the focus.
    await app.exec(`
      const viewer = document.querySelector('[data-testid=viewer]');
      const tabbable = [...document.querySelectorAll('button, input, [tabindex]')].filter((el) => el.tabIndex >= 0 && !el.disabled);
      tabbable[tabbable.indexOf(viewer) - 1].focus();`);
    await app.pressKeys(KEY.tab);
    assert.deepEqual(await app.exec(`const a = document.activeElement; return [a.dataset.testid, a.matches(':focus-visible')];`),
      ['viewer', true]);
    await resizeWindow(app, 820, 560);
    await windowShot(app, 'small');
    const fits = await app.exec(`
      const viewer = document.querySelector('[data-testid=viewer]').getBoundingClientRect();
      const parts = [...document.querySelectorAll('[data-testid=timeline] button, [data-testid=timeline-instant], [data-testid=scrubber], [data-testid=skeleton-toggle], [data-testid=export-button]')];
      return parts.filter((el) => {
        const r = el.getBoundingClientRect();
        return r.left < viewer.left || r.right > viewer.right || r.top < viewer.top || r.bottom > viewer.bottom || r.width === 0;
      }).map((el) => el.outerHTML.slice(0, 80));`);
    assert.deepEqual(fits, [], 'every control inside the view');
    await resizeWindow(app, 1100, 760);
    await windowShot(app, 'large');
  });
});
