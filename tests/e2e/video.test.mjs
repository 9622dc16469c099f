// The job's source video over the body in the real window: played by
// WebKitGTK from the app's loopback HTTP server, on the animation's clock;
// a video that cannot be played says so in its pane while the body goes on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, rectOf, countPixels, isOrange, writeJobRecord } from './screen_support.mjs';

// The walk's frame: 30 a second, as the video's.
const FRAME = 1 / 30;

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

// The video's time and the animation's, read together in one frame, after
// the viewer has drawn it.
const sample = (app) => app.exec(`
  await new Promise((r) => requestAnimationFrame(r));
  const v = document.querySelector('[data-testid=source-video]');
  const viewer = document.querySelector('[data-testid=viewer]');
  return { video: v.currentTime, animation: Number(viewer.dataset.animationTime), paused: v.paused };`);

// Sets the window's size and waits until the page is laid out and drawn at it.
async function resizeWindow(app, width, height) {
  await app.setWindowRect({ width, height });
  await waitFor(() => app.exec(`return window.innerWidth === args[0] && window.innerHeight === args[1];`, width, height),
    { what: `the page at ${width}x${height}` });
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
}

// The colour bars of the test video, as the screen shows them.
const isBarGreen = ([r, g, b]) => g > 170 && r < 90 && b < 90;
const isBarYellow = ([r, g, b]) => r > 170 && g > 170 && b < 90;

test('the source video plays over the body, on the animation\'s clock; one that cannot play says so', async () => {
  const s = installedSetup();
  const now = Date.now();
  const playable = completedJob(s.data, `job_${now - 3 * 3600000}`, clip);
  const undecodable = completedJob(s.data, `job_${now - 2 * 3600000}`, broken);
  const gone = join(dir, 'moved away', 'walk.mp4');
  const moved = completedJob(s.data, `job_${now - 3600000}`, gone);
  const app = await App.start({ home: s.home, env: s.env });
  try {
    await app.setWindowRect({ width: 1100, height: 760 });
    await app.click(row(playable));
    await waitForBody(app, 'the walk in the viewer');
    assert.equal(await app.text('[data-testid=source-video-pane]'), null, 'the video waits to be asked for');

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
    assert.deepEqual(await app.exec('return window.__videoEvents;'), ['canplaythrough'], 'it reached readyState 4');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=source-video-pane]').title;`), 'walk.mp4');

    // Playing: the video's time is the animation's, within a frame, each
    // time it is looked at. Where the animation loops, the video is paused
    // for a moment and cued at the start; it is not looked at then.
    const settled = await waitFor(async () => {
      const t = await sample(app);
      return !t.paused && Math.abs(t.video - t.animation) <= FRAME ? t : null;
    }, { timeout: 20000, interval: 100, what: 'the video to reach the animation\'s time' });
    const samples = [];
    for (let looks = 0; looks < 40 && samples.length < 8; looks++) {
      await sleep(250);
      const t = await sample(app);
      if (!t.paused) samples.push(t);
    }
    assert.equal(samples.length, 8, 'the video plays most of the time');
    for (const t of samples) {
      assert.ok(Math.abs(t.video - t.animation) <= FRAME,
        `video ${t.video.toFixed(3)} s, animation ${t.animation.toFixed(3)} s: ${(t.video - t.animation).toFixed(3)} s apart`);
    }
    assert.notEqual(samples.at(-1).animation, settled.animation, 'the animation runs');

    // The window as the user sees it; the bars of the video are on screen.
    await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    app.saveWindowShot(join(shotsDir(), 'video-over-body.png'));
    const pip = await rectOf(app, '[data-testid=source-video]');
    const pane = await rectOf(app, '[data-testid=viewer]');
    const shot = decodePng(await app.screenshotPng());
    assert.ok(countPixels(shot, pip, isBarGreen) > 100 && countPixels(shot, pip, isBarYellow) > 100,
      'the video\'s picture is drawn');
    assert.ok(countPixels(shot, pane, isOrange) > 200, 'the body is drawn beside it');
    assert.ok(pip.x >= pane.x && pip.y >= pane.y && pip.width <= pane.width * 0.4 + 1 && pip.height <= pane.height * 0.45 + 1,
      `the video keeps to a corner of the view: ${JSON.stringify(pip)} in ${JSON.stringify(pane)}`);

    // Paused: the video stands on the animation's frame.
    await app.click('[data-testid=play-pause]');
    const still = await waitFor(async () => {
      const t = await sample(app);
      return t.paused && Math.abs(t.video - t.animation) <= FRAME / 2 ? t : null;
    }, { what: 'the video to stand on the animation\'s frame' });
    await sleep(500);
    const later = await sample(app);
    assert.ok(later.paused && Math.abs(later.video - still.video) < 0.001 && later.animation === still.animation,
      `both stand still: ${JSON.stringify(still)}, then ${JSON.stringify(later)}`);
    await app.click('[data-testid=play-pause]');
    await waitFor(async () => !(await sample(app)).paused, { what: 'the video to play again' });

    // At the window's smallest size the body keeps most of the view.
    await resizeWindow(app, 820, 560);
    await sleep(500);
    app.saveWindowShot(join(shotsDir(), 'video-over-body-small.png'));
    const small = await rectOf(app, '[data-testid=source-video]');
    const smallPane = await rectOf(app, '[data-testid=viewer]');
    assert.ok(small.width <= smallPane.width * 0.4 + 1 && small.height <= smallPane.height * 0.45 + 1,
      `${JSON.stringify(small)} in ${JSON.stringify(smallPane)}`);
    await waitForBody(app, 'the walk at the smallest size');
    await resizeWindow(app, 1100, 760);

    // A file named .mp4 that is no video: the pane says so, the body stays.
    await app.click(row(undecodable));
    const said = await app.waitForText('[data-testid=source-video-problem]', /^This video cannot be played here: /,
      { timeout: 20000 });
    await waitForBody(app, 'the walk beside the message');
    await sleep(500);
    app.saveWindowShot(join(shotsDir(), 'video-cannot-play.png'));
    assert.equal(await app.text('[data-testid=error-line]'), null, 'nothing else on the screen is wrong');
    console.log(`an undecodable video: ${said}`);

    // A video no longer where the job found it: the pane says where it was.
    await app.click(row(moved));
    await app.waitForText('[data-testid=source-video-problem]',
      `This video cannot be played here: the video of this job is no longer at ${gone}`);
    await waitForBody(app, 'the walk beside the missing video');

    // Hidden again, the pane goes.
    await app.click('[data-testid=video-toggle]');
    assert.equal(await app.text('[data-testid=source-video-pane]'), null);
  } finally {
    await app.stop();
    s.dispose();
  }
});
