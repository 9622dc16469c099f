// The job's source video over the body in the real window: played by
// WebKitGTK from the app's loopback HTTP server, on the viewer's clock
// (playing at 1× and 2×, scrubbed, stepped, sent home); a video that cannot
// be played says so in its pane while the body goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, rectOf, countPixels, isOrange, writeJobRecord, resizeWindow } from './screen_support.mjs';

const KEY = { space: ' ', left: '\uE012', right: '\uE014', home: '\uE011' };
// The walk's frame: 30 a second, as the video's.
const FPS = 30;
const FRAME = 1 / FPS;

let dir;
let fixtures;
let clip;
let broken;
before(() => {
  dir = tempDir('movelta-video-');
  fixtures = makeFixtures(dir);
  // As long as the walk (300 frames at 30 fps), H.264 in MP4 as phones and
  // cameras write it; its picture shows colour bars and its own time.
  clip = join(dir, 'walk.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=30:duration=10',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '30', '-movflags', '+faststart', clip]);
  // A name that says video over bytes that are none.
  broken = join(dir, 'broken.mp4');
  writeFileSync(broken, Buffer.from(Array.from({ length: 64 * 1024 }, (_, i) => (i * 7919 + 13) % 251)));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// A completed job of the library whose body is the walk, made from `video`.
function completedJob(data, id, video) {
  const mesh = join(data, 'jobs', id, 'mesh.glb');
  writeJobRecord(data, { id, video_path: video, engine: 'gvhmr', status: 'completed', message: 'collecting results',
                         artifacts: [{ kind: 'glb', path: mesh }], created: Number(id.slice(4)) });
  copyFileSync(fixtures.walk, mesh);
  return id;
}

const row = (id) => `[data-testid=recent-row][data-job-id="${id}"]`;

async function waitForBody(app, what) {
  return waitFor(async () => {
    const rect = await rectOf(app, '[data-testid=viewer-canvas]');
    return countPixels(decodePng(await app.screenshotPng()), rect, isOrange) > 200;
  }, { timeout: 20000, interval: 300, what });
}

// The video and the clock, read together in one frame, after the viewer
// has moved the clock and drawn: WebKit reads a video's time once in a
// frame (the page follows the clock in that frame's first moment, when the
// clock moves) and answers with that reading until the next, so the video's
// time and the clip's instant (data-time) are of the same moment.
const sample = (app) => app.exec(`
  await new Promise((r) => requestAnimationFrame(r));
  const v = document.querySelector('[data-testid=source-video]');
  const viewer = document.querySelector('[data-testid=viewer]').dataset;
  return { video: v.currentTime, paused: v.paused, seeking: v.seeking, time: Number(viewer.time),
           frame: Number(viewer.frame), playing: viewer.playing === 'true', speed: Number(viewer.speed) };`);

// The video's frame shown at its time (its frames start at whole 30ths of a second).
const videoFrame = (t) => Math.floor(t.video * FPS + 1e-6);

// The video stands, on the frame the time line names, with the clock stopped.
const standsOnFrame = (t) => !t.playing && t.paused && !t.seeking && videoFrame(t) === t.frame;

// Both play, and within a frame of each other.
const playsTogether = (t) => t.playing && !t.paused && Math.abs(t.video - t.time) <= FRAME;

// Playing: once the video has caught up, every look at it finds it within
// a frame of the clip. Where the clip loops the video is paused for a
// moment and cued at the start; it is not looked at then.
async function playingSamples(app, what) {
  await waitFor(async () => playsTogether(await sample(app)) || null,
    { timeout: 20000, interval: 100, what: `the video to reach the clip's instant (${what})` });
  const samples = [];
  for (let looks = 0; looks < 40 && samples.length < 8; looks++) {
    await sleep(250);
    const t = await sample(app);
    if (!t.paused) samples.push(t);
  }
  assert.equal(samples.length, 8, `the video plays most of the time (${what})`);
  for (const t of samples) {
    assert.ok(Math.abs(t.video - t.time) <= FRAME,
      `${what}: video ${t.video.toFixed(3)} s, clip ${t.time.toFixed(3)} s: ${(t.video - t.time).toFixed(3)} s apart`);
  }
  assert.ok(samples.at(-1).time !== samples[0].time, `the clip runs (${what})`);
  return samples;
}

async function waitToStand(app, what) {
  let last;
  return waitFor(async () => {
    last = await sample(app);
    return standsOnFrame(last) ? last : null;
  }, { timeout: 10000, interval: 50, what: `the video to stand on the clip's frame (${what})` }).catch((err) => {
    throw new Error(`${err.message}; last seen: ${JSON.stringify(last)}`);
  });
}

// The colour bars of the test video, as the screen shows them.
const isBarGreen = ([r, g, b]) => g > 170 && r < 90 && b < 90;
const isBarYellow = ([r, g, b]) => r > 170 && g > 170 && b < 90;

// Where the pane lies: inside the view above the time line, under the
// toggles, clear of every control over the view.
const layout = (app) => app.exec(`
  const box = (sel) => { const r = document.querySelector(sel)?.getBoundingClientRect();
                         return r && { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
  const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const pane = box('[data-testid=source-video-pane]');
  const controls = ['skeleton-toggle', 'video-toggle', 'export-button', 'timeline'].map((id) => [id, box('[data-testid=' + id + ']')]);
  return { pane, view: box('[data-testid=viewer-canvas]'), videoToggle: box('[data-testid=video-toggle]'),
           skeletonToggle: box('[data-testid=skeleton-toggle]'),
           overlapping: controls.filter(([, r]) => r && meet(pane, r)).map(([id]) => id),
           missing: controls.filter(([, r]) => !r).map(([id]) => id) };`);

function assertInCorner(l, size) {
  assert.deepEqual(l.missing, [], `every control is there at ${size}`);
  assert.deepEqual(l.overlapping, [], `the video covers no control at ${size}: ${JSON.stringify(l)}`);
  assert.ok(l.pane.left >= l.view.left && l.pane.right <= l.view.right && l.pane.top >= l.videoToggle.bottom &&
    l.pane.bottom <= l.view.bottom, `the video lies in the view, under its toggles, at ${size}: ${JSON.stringify(l)}`);
  assert.ok(l.pane.width <= l.view.width * 0.4 + 1 && l.pane.height <= l.view.height * 0.45 + 1,
    `the video keeps to a corner of the view at ${size}: ${JSON.stringify(l)}`);
  assert.ok(Math.abs(l.videoToggle.top - l.skeletonToggle.top) < 1 && l.videoToggle.left > l.skeletonToggle.right,
    `Video sits beside Skeleton at ${size}`);
}

// The window shot at `size`, with the body and the video drawn.
async function shotOfBoth(app, name, size) {
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
  app.saveWindowShot(join(shotsDir(), `video-${name}-${size}.png`));
  const shot = decodePng(await app.screenshotPng());
  const pip = await rectOf(app, '[data-testid=source-video]');
  const view = await rectOf(app, '[data-testid=viewer-canvas]');
  assert.ok(countPixels(shot, pip, isBarGreen) > 50 && countPixels(shot, pip, isBarYellow) > 50,
    `the video's picture is drawn (${name}, ${size})`);
  assert.ok(countPixels(shot, view, isOrange) > 200, `the body is drawn beside it (${name}, ${size})`);
}

test('the source video plays over the body on the viewer\'s clock; one that cannot play says so', async (t) => {
  const s = installedSetup();
  const now = Date.now();
  const playable = completedJob(s.data, `job_${now - 3 * 3600000}`, clip);
  const undecodable = completedJob(s.data, `job_${now - 2 * 3600000}`, broken);
  const gone = join(dir, 'moved away', 'walk.mp4');
  const moved = completedJob(s.data, `job_${now - 3600000}`, gone);
  const app = await App.start({ home: s.home, env: s.env });
  after(async () => { await app.stop(); s.dispose(); });
  await app.setWindowRect({ width: 1100, height: 760 });
  await app.click(row(playable));
  await waitForBody(app, 'the walk in the viewer');
  assert.equal(await app.text('[data-testid=source-video-pane]'), null, 'the video waits to be asked for');

  await t.test('an H.264 MP4 plays, within a frame of the clip at 1× and at 2×', async () => {
    // What the video does from the moment it is on the page.
    await app.exec(`window.__videoEvents = [];
      new MutationObserver(() => {
        const v = document.querySelector('[data-testid=source-video]');
        if (!v || v.__watched) return;
        v.__watched = true;
        for (const e of ['canplaythrough', 'error']) v.addEventListener(e, () => window.__videoEvents.push(e));
      }).observe(document.body, { childList: true, subtree: true });`);
    await app.click('[data-testid=video-toggle]');
    const source = await waitFor(() => app.exec(`const v = document.querySelector('[data-testid=source-video]');
      return v && !v.paused && v.currentTime > 0 ? { src: v.src, width: v.videoWidth, height: v.videoHeight } : null;`),
      { timeout: 20000, what: 'the video to play' });
    assert.match(source.src, new RegExp(`^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}/jobs/${playable}/video$`));
    assert.deepEqual([source.width, source.height], [320, 240]);
    // It reaches readyState 4 (and again after every seek that follows the clock).
    const events = await waitFor(async () => {
      const seen = await app.exec('return window.__videoEvents;');
      return seen.includes('canplaythrough') || seen.includes('error') ? seen : null;
    }, { what: 'readyState 4' });
    assert.ok(!events.includes('error'), `no error: ${events}`);
    assert.equal(await app.exec(`return document.querySelector('[data-testid=source-video-pane]').title;`), 'walk.mp4');

    await playingSamples(app, '1×');
    await shotOfBoth(app, 'playing', '1100x760');
    await app.click('[data-testid=speed][data-speed="2"]');
    const fast = await playingSamples(app, '2×');
    assert.ok(fast.every((t) => t.speed === 2));
    assert.equal(await app.exec(`return document.querySelector('[data-testid=source-video]').playbackRate;`), 2);
    await app.click('[data-testid=speed][data-speed="1"]');
    await playingSamples(app, 'back at 1×');
  });

  await t.test('scrubbed, the video stands on the clip\'s frame while held, and plays on with it after', async () => {
    const bar = await rectOf(app, '[data-testid=scrubber]');
    const y = bar.y + bar.height / 2;
    const frames = [];
    for (const [name, fraction] of [['early', 0.2], ['middle', 0.55], ['late', 0.85]]) {
      const x = bar.x + bar.width * fraction;
      await app.mouse({ move: [x - 30, y] }, { down: true }, { move: [x - 15, y] }, { move: [x, y] });
      after(() => app.mouse({ up: true }).catch(() => {}));
      const held = await waitToStand(app, `held ${name}`);
      assert.ok(Math.abs(held.video - held.frame / FPS) < FRAME / 2, `${name}: video ${held.video} s on frame ${held.frame}`);
      frames.push(held.frame);
      if (name === 'middle') await shotOfBoth(app, 'scrubbed', '1100x760');
      await sleep(300);
      const later = await sample(app);
      assert.ok(standsOnFrame(later) && later.video === held.video, `${name}: both stay while held: ${JSON.stringify([held, later])}`);
      await app.mouse({ up: true });
      await waitFor(async () => playsTogether(await sample(app)) || null,
        { timeout: 20000, interval: 100, what: `the video to play on with the clip after the ${name} scrub` });
    }
    assert.ok(frames[0] < frames[1] && frames[1] < frames[2], `three instants: frames ${frames}`);
  });

  await t.test('stepped by ← and →, the video stands on each frame; Home and Space play it from the start', async () => {
    await app.click('[data-testid=viewer-canvas]');
    await app.pressKeys(KEY.right);
    const first = await waitToStand(app, '→');
    for (const [keys, frame] of [[[KEY.right], first.frame + 1], [[KEY.right, KEY.right], first.frame + 3],
                                 [[KEY.left], first.frame + 2]]) {
      await app.pressKeys(...keys);
      const t = await waitToStand(app, `frame ${frame}`);
      assert.equal(t.frame, frame);
    }
    await app.pressKeys(KEY.home);
    assert.equal((await waitToStand(app, 'Home')).frame, 0);
    await app.pressKeys(KEY.space);
    await playingSamples(app, 'from the start');
  });

  await t.test('the video keeps to the view\'s corner under its toggles, clear of the controls, at both sizes', async () => {
    await app.click('[data-testid=play-pause]');
    const paused = await waitToStand(app, 'paused');
    assertInCorner(await layout(app), '1100x760');
    await shotOfBoth(app, 'paused', '1100x760');

    await resizeWindow(app, 820, 560);
    assertInCorner(await layout(app), '820x560');
    const small = await waitToStand(app, 'at the smallest size');
    assert.equal(small.frame, paused.frame);
    await waitForBody(app, 'the walk at the smallest size');
    await shotOfBoth(app, 'paused', '820x560');
    await app.click('[data-testid=play-pause]');
    await playingSamples(app, 'at the smallest size');
    await shotOfBoth(app, 'playing', '820x560');
    await resizeWindow(app, 1100, 760);
  });

  await t.test('an undecodable .mp4 and a moved video say so in the pane while the body plays on', async () => {
    // A file named .mp4 that is no video: the pane says so, the body stays.
    await app.click(row(undecodable));
    const said = await app.waitForText('[data-testid=source-video-problem]', /^This video cannot be played here: /,
      { timeout: 20000 });
    await waitForBody(app, 'the walk beside the message');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=viewer]').dataset.playing;`), 'true');
    await sleep(500);
    app.saveWindowShot(join(shotsDir(), 'video-cannot-play.png'));
    assert.equal(await app.text('[data-testid=error-line]'), null, 'nothing else on the screen is wrong');
    console.log(`an undecodable video: ${said}`);

    // A video no longer where the job found it: the pane says where it was.
    await app.click(row(moved));
    await app.waitForText('[data-testid=source-video-problem]',
      `This video cannot be played here: the video of this job is no longer at ${gone}`);
    await waitForBody(app, 'the walk beside the missing video');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=viewer]').dataset.playing;`), 'true');

    // Hidden again, the pane goes.
    await app.click('[data-testid=video-toggle]');
    assert.equal(await app.text('[data-testid=source-video-pane]'), null);
  });
});
