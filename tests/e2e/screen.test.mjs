// The main screen and the model viewer in the real window, against the
// doubles of comfy-cli, curl, uv, git and tar: installing the runtime, a
// failed install, a video dropped during the install, a job from drop to
// animated body, a failed job, cancelling a queued job, and the model named at
// start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { copyFileSync, writeFileSync, mkdirSync, existsSync, rmSync, statSync } from 'node:fs';
import { App, KEY, shotsDir, decodePng, sleep, waitFor, dataDirOf, makeTempHome } from './harness.mjs';
import {
  tempDir, makeFixtures, installedSetup, FakeDir, executing, pause, rectOf, countPixels, isOrange, diffPixels,
  binWith, whichFails, bodyModelsDirOf, writeZip, chooseInFileDialog, chooseAllInFileDialog, windowsOf, windowName, fakeBrowser,
  resizeWindow,
} from './screen_support.mjs';

// A finished job's large line: what it made and in how long, as the core says it.
const FINISHED = /^Finished · (\d+ frames?|a body without motion) in \d+ (s|min)/;

let fixtures;
let videos;
let dir;
before(() => {
  dir = tempDir('movelta-screen-');
  fixtures = makeFixtures(dir);
  videos = {};
  for (const name of ['walk.mp4', 'clip two.MOV', 'fails.mp4', 'second.m4v']) {
    videos[name] = join(dir, name);
    writeFileSync(videos[name], `not really a video: ${name}\n`);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

// The window as the user sees it, once the last change has reached the screen.
async function windowShot(app, name) {
  await sleep(800);
  app.saveWindowShot(join(shotsDir(), `screen-${name}.png`));
}

async function viewerShot(app) {
  const rect = await rectOf(app, '[data-testid=viewer-canvas]');
  return { img: decodePng(await app.screenshotPng()), rect };
}

// Waits until the viewer's canvas shows the orange body.
async function waitForBody(app, what) {
  return waitFor(async () => {
    const { img, rect } = await viewerShot(app);
    const n = countPixels(img, rect, isOrange);
    return n > 200 ? { n, img, rect } : null;
  }, { timeout: 20000, interval: 300, what });
}

// The text as the core sent it (innerText would fold its line breaks).
const textOf = (app, selector) => app.exec(`return document.querySelector(args[0])?.textContent ?? null;`, selector);

const drop = (app, paths) => app.exec(`window.__movelta_drag('drop', args[0]);`, paths);

test('the model named at start is shown; a path outside the data dir is refused', async (t) => {
  await t.test('inside the data dir', async () => {
    const s = installedSetup();
    const glb = join(s.data, 'models-for-start', 'walk.glb');
    mkdirSync(join(s.data, 'models-for-start'));
    copyFileSync(fixtures.walk, glb);
    const app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_AUTO_GLB: glb } });
    try {
      const { n } = await waitForBody(app, 'the start model in the viewer');
      await windowShot(app, 'auto-glb');
      assert.ok(n > 200);
      assert.equal(await app.text('[data-testid=viewer-overlay]'), null);
      assert.equal(await app.text('[data-testid=play-pause]'), '⏸');
      // No job: the left column offers the drop zone.
      assert.equal(await app.text('[data-testid=large-line]'), 'Drop a video');

      // A job that this screen did not submit fails: its first report makes it
      // current, and "Back" leaves the model that was on show.
      s.fakes.script('comfy', { run: { ok: false, error: { message: 'no person found', node: '7' } } });
      const id = await app.exec(`const r = await fetch('/ipc/submit_job', { method: 'POST',
        body: JSON.stringify({ videoPath: args[0], engine: 'sam3dbody' }) }); return r.json();`, videos['fails.mp4']);
      assert.match(id, /^job_\d+$/);
      await app.waitForText('[data-testid=large-line]', 'Failed', { timeout: 20000 });
      assert.equal(await textOf(app, '[data-testid=failure-details-text]'),
        'SAM3DBody_Predict (node 7): no person found\nnode 7 (SAM3DBody_Predict): RuntimeError: no person found\n' +
        '  File "execution.py", line 496, in execute');
      await windowShot(app, 'auto-glb-failed-job');
      await app.click('[data-testid=back-button]');
      await app.waitForText('[data-testid=large-line]', 'Drop a video');
      await waitForBody(app, 'the model still in the viewer');
      assert.equal(await app.text('[data-testid=play-pause]'), '⏸');
    } finally {
      await app.stop();
      s.dispose();
    }
  });

  await t.test('outside the data dir', async () => {
    const s = installedSetup();
    const app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_AUTO_GLB: fixtures.walk } });
    try {
      await app.waitForText('[data-testid=viewer-overlay]', 'path is outside the Movelta data dir');
      await windowShot(app, 'auto-glb-outside');
      const { img, rect } = await viewerShot(app);
      assert.equal(countPixels(img, rect, isOrange), 0, 'no model is drawn');
      assert.equal(await app.text('[data-testid=play-pause]'), null, 'no play button under an error');
    } finally {
      await app.stop();
      s.dispose();
    }
  });
});

// Records what the left column shows, [large line, progress bar value or
// null, muted line], at every change the page makes to it. The scripted runs move the
// bar only together with the stage text, so no value slips by unrecorded.
const recordPanel = (app) => app.exec(`
  window.__seen = [];
  const note = () => {
    const line = document.querySelector('[data-testid=large-line]')?.innerText ?? null;
    const bar = document.querySelector('[data-testid=job-progress]')?.value ?? null;
    const detail = document.querySelector('[data-testid=muted-line]')?.innerText ?? null;
    const last = window.__seen[window.__seen.length - 1];
    if (line !== null && (!last || last[0] !== line || last[1] !== bar || last[2] !== detail)) window.__seen.push([line, bar, detail]);
  };
  window.__seenObserver?.disconnect();
  window.__seenObserver = new MutationObserver(note);
  window.__seenObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  note();`);
const seenPanel = (app) => app.exec(`return window.__seen;`);

// Whether `expected` occurs in `seen` in this order, other entries between.
const inOrder = (seen, expected) => {
  let at = 0;
  for (const x of seen) if (at < expected.length && x === expected[at]) at++;
  return at === expected.length;
};

// What every run writes: the outputs of the mask, GVHMR and SAM 3D Body graphs.
const runOutputs = () => [{ name: 'movelta_mask_00001_.mp4', content: 'mask' },
                          { name: 'smpl_anim_00001_.glb', copy_from: fixtures.walk },
                          { name: 'preview3d_00001_.glb', copy_from: fixtures.walk }];

// A run of either graph: nodes "2", "4" and "5", in the order ComfyUI runs
// them in both, each followed by a pause. The mask graph maps them to
// preparing, preparing, detecting_person; the GVHMR graph to
// estimating_motion, estimating_motion, building_mesh. So a GVHMR job goes
// through the stages forward, never back (its runs started back at
// "preparing" when the stages followed the node ids).
const slowRun = (ms) => ({
  events: [executing('2'), pause(ms), executing('4'), pause(ms), executing('5'), pause(ms)],
  outputs: runOutputs(),
});

test('jobs on the main screen', async (t) => {
  const s = installedSetup();
  const app = await App.start({ home: s.home, env: s.env });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');

  await t.test('a dropped video runs through its stages to the animated body', async () => {
    s.fakes.script('comfy', { run: slowRun(1500) });
    await recordPanel(app);
    // The videos among the dropped files are taken, whatever their letter case.
    await drop(app, ['/tmp/notes.txt', videos['clip two.MOV']]);
    await app.waitForText('[data-testid=large-line]', 'Finding the person');
    // The header follows the runtime: running a job, on the CPU.
    await app.waitForText('[data-testid=runtime-status]', '● running a job');
    assert.equal(await app.text('[data-testid=runtime-device]'), 'CPU');
    // The window's title tells how far the job is.
    const [main] = windowsOf(app.proc.pid);
    assert.match(windowName(main), /^\d+% · clip two\.MOV — Movelta$/);
    await windowShot(app, 'job-detecting');
    await app.waitForText('[data-testid=large-line]', 'Recovering the motion');
    await windowShot(app, 'job-estimating');
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.equal(windowName(main), 'Movelta');
    // The server stays up for the next job.
    await app.waitForText('[data-testid=runtime-status]', '● server ready');

    // The stages in words, as the events of the mask run and the GVHMR run
    // bring them, each stage after the one before.
    const seen = await seenPanel(app);
    const lines = seen.map(([line]) => (FINISHED.test(line) ? 'Finished' : line));
    const order = ['Getting the video ready', 'Finding the person', 'Recovering the motion', 'Building the body', 'Finished'];
    assert.ok(inOrder(lines, order), `large line went ${JSON.stringify(seen)}`);
    const ranks = lines.map((line) => order.indexOf(line)).filter((rank) => rank >= 0);
    assert.ok(ranks.every((r, i) => i === 0 || r >= ranks[i - 1]), `large line went back: ${JSON.stringify(seen)}`);
    // Under each, its step of the five and the bar's percentage.
    const STEPS = ['Getting the video ready', 'Finding the person', 'Recovering the motion', 'Building the body', 'Saving the result'];
    for (const [line, value, detail] of seen.filter(([line]) => STEPS.includes(line))) {
      assert.equal(detail, `step ${STEPS.indexOf(line) + 1} of 5 · ${Math.floor(value * 100 + 1e-6)}%`, JSON.stringify(seen));
    }
    // Nor did the bar go back.
    const bar = seen.map(([, value]) => value).filter((v) => v !== null);
    assert.ok(bar.every((v, i) => i === 0 || v >= bar[i - 1]), `progress bar went back: ${JSON.stringify(seen)}`);
    assert.ok(bar.at(-1) >= 0.85, `progress bar went ${JSON.stringify(seen)}`);

    // The artifacts line names the job's folder, which holds the mesh.
    const line = await app.text('[data-testid=artifacts-line]');
    const m = /^artifacts: (.+\/jobs\/(job_\d+))$/.exec(line);
    assert.ok(m, line);
    assert.equal(m[1], join(s.data, 'jobs', m[2]));
    assert.ok(existsSync(join(m[1], 'mesh.glb')));
    const job = await app.exec(`return (await fetch('/ipc/job_status', { method: 'POST', body: JSON.stringify({ jobId: args[0] }) })).json();`, m[2]);
    assert.equal(job.video_path, videos['clip two.MOV']);
    assert.equal(job.engine, 'gvhmr');

    // The body is drawn in the viewer and moves.
    await waitForBody(app, 'the body in the viewer');
    await windowShot(app, 'job-done');
    const a = await viewerShot(app);
    await sleep(500);
    const b = await viewerShot(app);
    assert.ok(diffPixels(a.img, b.img, a.rect) > 100, 'the animation plays');

    // Paused, the pose stays; resumed, it moves on.
    await app.click('[data-testid=play-pause]');
    assert.equal(await app.text('[data-testid=play-pause]'), '▶');
    await sleep(200);
    const p1 = await viewerShot(app);
    await sleep(500);
    const p2 = await viewerShot(app);
    assert.ok(countPixels(p1.img, p1.rect, isOrange) > 200, 'the paused body is still drawn');
    assert.equal(diffPixels(p1.img, p2.img, p1.rect), 0, 'the pose is frozen while paused');
    await windowShot(app, 'job-paused');
    await app.click('[data-testid=play-pause]');
    assert.equal(await app.text('[data-testid=play-pause]'), '⏸');
    await sleep(100);
    const r1 = await viewerShot(app);
    await sleep(500);
    const r2 = await viewerShot(app);
    assert.ok(diffPixels(r1.img, r2.img, r1.rect) > 100, 'the animation resumes');

    // "New video" empties the screen for the next one.
    await app.click('[data-testid=new-video-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video');
    assert.equal(await app.text('[data-testid=viewer-placeholder]'), 'mesh appears here');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=viewer-canvas]') === null;`), true);
    assert.equal(await app.text('[data-testid=artifacts-line]'), null);
    await windowShot(app, 'job-new-video');
  });

  await t.test('a failed job says why in words, keeps the whole text folded, copies it and is tried again', async () => {
    const message = 'SAM3_VideoTrack (node 5): CUDA out of memory\nnode 5 (SAM3_VideoTrack): RuntimeError: CUDA out of memory\n' +
      '  File "execution.py", line 496, in execute';
    s.fakes.script('comfy', { run: { ok: false, error: { message: 'CUDA out of memory', node: '5' } } });
    await drop(app, [videos['fails.mp4']]);
    await app.waitForText('[data-testid=large-line]', 'Failed', { timeout: 20000 });
    assert.equal(await app.exec(`return document.querySelector('[data-testid=job-panel]').dataset.state;`), 'failed');
    assert.equal(await app.text('[data-testid=failure-headline]'), 'The graphics card ran out of memory (CUDA out of memory)');
    assert.equal(await app.text('[data-testid=failure-hint]'), 'Try a shorter video, or one of a lower resolution.');
    assert.equal(await app.text('[data-testid=failure-action]'), null, 'no other engine to offer for this cause');
    // The node's failure as the server told it, line breaks kept, folded
    // under Details until asked for.
    assert.equal(await textOf(app, '[data-testid=failure-details-text]'), message);
    assert.equal(await app.exec(`return document.querySelector('[data-testid=failure-details]').open;`), false);
    assert.equal(await app.text('[data-testid=error-line]'), null, 'a failed job is no submission error');
    await windowShot(app, 'job-failed');
    await app.click('[data-testid=failure-details] summary');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=failure-details]').open;`), true);
    await windowShot(app, 'job-failed-details');

    // Copy details puts what failed, its headline and the whole text on the
    // clipboard: pasted into a field, they come back.
    await app.click('[data-testid=copy-details-button]');
    await app.waitForText('[data-testid=copy-details-button]', 'Copied');
    await app.exec(`const area = document.createElement('textarea'); area.id = 'paste-here'; document.body.appendChild(area); area.focus();`);
    await app.wd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [
      { type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'v' }, { type: 'keyUp', value: 'v' }, { type: 'keyUp', value: '\uE009' }] }] });
    await app.wd('DELETE', '/actions');
    assert.equal(await app.exec(`const area = document.getElementById('paste-here'); const v = area.value; area.remove(); return v;`),
      `fails.mp4 · GVHMR: the graphics card ran out of memory (CUDA out of memory)\n\n${message}`);

    // Retry: the same video and engine again, in the failure's place on screen.
    s.fakes.script('comfy', { run: { outputs: runOutputs() } });
    const [failed] = await queueRows(app);
    await app.click('[data-testid=retry-button]');
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.equal(await app.text('[data-testid=failure]'), null, 'the old failure is gone');
    assert.deepEqual([await app.text('[data-testid=job-video]'), await app.text('[data-testid=job-engine]')], ['fails.mp4', 'GVHMR']);
    // Tried again with nothing else waiting, it starts a queue of its own:
    // the failed job is in the Recent list, once.
    assert.deepEqual((await queueRows(app)).map((r) => [r.name, r.state]), [['fails.mp4', 'Finished']]);
    await waitFor(async () => (await app.text(`[data-testid=recent-row][data-job-id="${failed.id}"] [data-testid=recent-status]`)) === 'failed',
      { what: 'the failed job in the Recent list' });
    await app.click('[data-testid=new-video-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video');
  });

  await t.test('a job that found no person offers the other engine', async () => {
    s.fakes.script('comfy', { run: { ok: false, error: { code: 'node_error',
      message: 'BuildPoseFile (node 10): build_glb_skeletal: no valid tracks in pose_data' } } });
    await drop(app, [videos['fails.mp4']]);
    await app.waitForText('[data-testid=large-line]', 'Failed', { timeout: 20000 });
    assert.equal(await app.text('[data-testid=failure-headline]'), 'No person was detected in any frame of the video');
    assert.equal(await app.text('[data-testid=failure-action]'), 'Try SAM 3D Body');
    await windowShot(app, 'job-no-person');
    s.fakes.script('comfy', { run: { outputs: runOutputs() } });
    await app.click('[data-testid=failure-action]');
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.deepEqual([await app.text('[data-testid=job-video]'), await app.text('[data-testid=job-engine]')], ['fails.mp4', 'SAM 3D Body']);
    const jobs = await app.exec(`return (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();`);
    assert.deepEqual(jobs.slice(-2).map((j) => [j.video_path, j.engine, j.status]),
      [[videos['fails.mp4'], 'gvhmr', 'failed'], [videos['fails.mp4'], 'sam3dbody', 'completed']]);
    // The switch in the header is left as it was, for the next drop.
    assert.equal(await app.exec(`return document.querySelector('[data-testid=engine-gvhmr]').getAttribute('aria-pressed');`), 'true');
    await app.click('[data-testid=new-video-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video');
  });

  await t.test('videos dropped while a job runs wait in the queue; the panel keeps the running job', async () => {
    s.fakes.script('comfy', { run: slowRun(1500) });
    await drop(app, [videos['walk.mp4']]);
    // The first job holds the worker; the next wait behind it.
    await app.waitForText('[data-testid=large-line]', /^(Getting the video ready|Finding the person|Recovering the motion)$/);
    // Two at once, with a file that is no video between them: both queue, in their order.
    await drop(app, [videos['second.m4v'], '/tmp/notes.txt', videos['clip two.MOV']]);
    await waitFor(async () => {
      const [, second, third] = await queueRows(app);
      return second?.name === 'second.m4v' && third?.name === 'clip two.MOV' && third.id;
    }, { what: 'the dropped videos in the queue' });
    const [running, second, third] = await queueRows(app);
    assert.equal(running.name, 'walk.mp4');
    assert.match(running.state, /^(Getting the video ready|Finding the person|Recovering the motion) · \d+%$/);
    assert.equal(running.status, 'running');
    assert.deepEqual([second.state, third.state], ['Queued · next in line', 'Queued · 2nd in line']);
    assert.deepEqual([running, second, third].map((r) => [r.engine, r.selected]), [['GVHMR', true], ['GVHMR', false], ['GVHMR', false]]);
    assert.ok(running.bar > 0 && second.bar === 0 && third.bar === 0, JSON.stringify([running, second, third]));
    // The panel still shows the running job, naming its video and engine.
    assert.deepEqual([await app.text('[data-testid=job-video]'), await app.text('[data-testid=job-engine]')], ['walk.mp4', 'GVHMR']);
    await windowShot(app, 'job-queued');

    // A waiting job's row shows it in the panel, with its own Cancel.
    await app.click(`[data-testid=queue-row][data-job-id="${second.id}"] .open`);
    await app.waitForText('[data-testid=job-video]', 'second.m4v');
    assert.equal(await app.text('[data-testid=large-line]'), 'Queued');
    assert.equal(await app.text('[data-testid=muted-line]'), 'next in line');
    await app.click('[data-testid=cancel-button]');
    // A cancelled job is no failure.
    await app.waitForText('[data-testid=large-line]', 'Cancelled');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=job-panel]').dataset.state;`), 'cancelled');
    assert.equal(await app.text('[data-testid=muted-line]'), 'cancelled before it started');
    assert.equal(await app.text('[data-testid=failure]'), null, 'no failure to tell');
    assert.equal(await app.text('[data-testid=retry-button]'), 'Run again');
    await app.click(`[data-testid=queue-row][data-job-id="${third.id}"] [data-testid=queue-cancel]`);
    await waitFor(async () => (await queueRows(app)).find((r) => r.id === third.id).state === 'Cancelled',
      { what: 'the third job cancelled' });
    await windowShot(app, 'job-cancelled');

    // Back shows the running job again, which finishes with its body in the viewer.
    await app.click('[data-testid=back-button]');
    await app.waitForText('[data-testid=job-video]', 'walk.mp4');
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    await waitForBody(app, 'the first job\'s body');
    const jobs = await app.exec(`return (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();`);
    assert.deepEqual(jobs.slice(-3).map((j) => [j.id, j.status]),
      [[running.id, 'completed'], [second.id, 'cancelled'], [third.id, 'cancelled']]);
  });

  await t.test('the running job is cancelled from its panel, a queued one from its row', async () => {
    // Each run reports its first node, then holds until it is ended.
    s.fakes.script('comfy', { run: { events: [executing('1')], hold: join(s.fakes.dir, 'never'), outputs: runOutputs() } });
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['walk.mp4']]);
    // The Queue shows the job running first, then those waiting in their order.
    await waitFor(async () => (await queueRows(app))[0]?.status === 'running', { what: 'the first job to run' });
    await drop(app, [videos['second.m4v']]);
    await drop(app, [videos['clip two.MOV']]);
    // The jobs of the queues before have all ended: this one starts anew.
    await waitFor(async () => (await queueRows(app)).length === 3 && (await queueRows(app)).every((r) => r.id),
      { what: 'three rows in the queue' });
    const [running, second, third] = await queueRows(app);
    assert.deepEqual([running.name, second.name, second.state, third.name, third.state],
      ['walk.mp4', 'second.m4v', 'Queued · next in line', 'clip two.MOV', 'Queued · 2nd in line']);
    await windowShot(app, 'queue-three');

    // The second one, from its row: the third moves up.
    await app.click(`[data-testid=queue-row][data-job-id="${second.id}"] [data-testid=queue-cancel]`);
    await waitFor(async () => (await queueRows(app)).find((r) => r.id === second.id).state === 'Cancelled',
      { what: 'the second job cancelled' });
    assert.equal((await queueRows(app)).find((r) => r.id === third.id).state, 'Queued · next in line');
    assert.equal(await app.text(`[data-testid=queue-row][data-job-id="${second.id}"] [data-testid=queue-cancel]`), null);

    // The running one, from its panel: "Cancelling…" until its end is reported.
    await app.click(`[data-testid=queue-row][data-job-id="${running.id}"] .open`);
    await app.waitForText('[data-testid=cancel-button]', 'Cancel');
    // The core tells the time since the job started; the time left only
    // once something tells it (this machine has no past runs to guess from).
    assert.match(await app.text('[data-testid=job-time]'), /^\d+ s elapsed$/);
    // Where a report tells the time left, the panel says it, and that it is
    // a guess when it is one.
    await app.exec(`window.__movelta_event('job://progress', { job_id: args[0], status: 'processing', stage: 'preparing',
      progress: 0.2, message: 'preparing', headline: null, hint: null, elapsed_seconds: 130, seconds_left: 180, estimated: true });`,
      running.id);
    await app.waitForText('[data-testid=job-time]', /^2 min \d+ s elapsed · about [23] min left \(estimate\)$/);
    await windowShot(app, 'queue-running-times');
    await app.exec(`
      window.__cancel = [];
      const note = () => {
        const button = document.querySelector('[data-testid=cancel-button]');
        const seen = button ? button.innerText + (button.disabled ? ' (disabled)' : '')
          : document.querySelector('[data-testid=job-panel]').dataset.state;
        if (window.__cancel.at(-1) !== seen) window.__cancel.push(seen);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      note();`);
    await app.click('[data-testid=cancel-button]');
    await app.waitForText('[data-testid=large-line]', 'Cancelled', { timeout: 20000 });
    assert.deepEqual(await app.exec(`return window.__cancel;`), ['Cancel', 'Cancelling… (disabled)', 'cancelled']);
    assert.equal(await app.text('[data-testid=muted-line]'), 'cancelled while preparing');
    assert.equal(await app.text('[data-testid=error-line]'), null);
    await windowShot(app, 'queue-running-cancelled');

    // The third one runs now; cancelled too, it leaves the runtime free.
    await waitFor(async () => (await queueRows(app)).find((r) => r.id === third.id).status === 'running',
      { timeout: 20000, what: 'the third job to run' });
    await app.click(`[data-testid=queue-row][data-job-id="${third.id}"] [data-testid=queue-cancel]`);
    await waitFor(async () => (await queueRows(app)).find((r) => r.id === third.id).state === 'Cancelled',
      { timeout: 20000, what: 'the third job cancelled' });
    const jobs = await app.exec(`return (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();`);
    assert.deepEqual(jobs.slice(-3).map((j) => [j.id, j.status, j.message]), [
      [running.id, 'cancelled', 'cancelled while preparing'],
      [second.id, 'cancelled', 'cancelled before it started'],
      [third.id, 'cancelled', 'cancelled while preparing'],
    ]);
    await app.click('[data-testid=back-button]');
    await app.click('[data-testid=engine-gvhmr]');
  });

  await t.test('several videos chosen in the file dialog queue in their order', async () => {
    const folder = join(dir, 'several');
    mkdirSync(folder);
    for (const name of ['one.mp4', 'two.MOV', 'notes.txt']) writeFileSync(join(folder, name), 'not really a video\n');
    s.fakes.script('comfy', { run: { outputs: runOutputs() } });
    await app.click('[data-testid=engine-sam3dbody]');
    const known = (await jobList(app)).length;
    await chooseAllInFileDialog(() => app.click('[data-testid=drop-zone]'), 'Choose videos', folder);
    await waitFor(async () => {
      const jobs = (await jobList(app)).slice(known);
      return jobs.length === 2 && jobs.every((j) => j.status === 'completed');
    }, { timeout: 30000, what: 'both chosen videos to be done' });
    const jobs = (await jobList(app)).slice(known);
    assert.deepEqual(jobs.map((j) => [j.video_path, j.engine]),
      [[join(folder, 'one.mp4'), 'sam3dbody'], [join(folder, 'two.MOV'), 'sam3dbody']]);
    // The first went on screen; the Queue lists both as finished, the latest first.
    await app.waitForText('[data-testid=large-line]', FINISHED);
    assert.equal(await app.text('[data-testid=job-video]'), 'one.mp4');
    assert.deepEqual((await queueRows(app)).slice(0, 2).map((r) => [r.id, r.name, r.state]),
      [[jobs[1].id, 'two.MOV', 'Finished'], [jobs[0].id, 'one.mp4', 'Finished']]);
    await app.click('[data-testid=new-video-button]');
    await app.click('[data-testid=engine-gvhmr]');
  });

  await t.test('Ctrl+O chooses videos; Ctrl+A selects nothing of the window but a field\'s text', async () => {
    const chord = (...keys) => app.chord(...keys);
    await app.exec(`document.activeElement?.blur(); window.getSelection().removeAllRanges();`);
    await chord(KEY.CTRL, 'a');
    assert.equal(await app.exec(`return window.getSelection().toString();`), '');
    await app.exec(`const field = document.createElement('input'); field.id = 'a-field'; field.value = 'some text';
                    document.body.appendChild(field); field.focus();`);
    await chord(KEY.CTRL, 'a');
    assert.deepEqual(await app.exec(`const field = document.getElementById('a-field');
      const range = [field.selectionStart, field.selectionEnd]; field.remove(); return range;`), [0, 9]);

    const folder = join(dir, 'by keys');
    mkdirSync(folder);
    writeFileSync(join(folder, 'keyed.mp4'), 'not really a video\n');
    s.fakes.script('comfy', { run: { outputs: runOutputs() } });
    const known = (await jobList(app)).length;
    await chooseAllInFileDialog(() => chord(KEY.CTRL, 'o'), 'Choose videos', folder);
    await waitFor(async () => (await jobList(app)).slice(known).map((j) => j.status).join() === 'completed',
      { timeout: 30000, what: 'the video chosen after Ctrl+O to be done' });
    assert.equal((await jobList(app)).at(-1).video_path, join(folder, 'keyed.mp4'));
    await app.waitForText('[data-testid=large-line]', FINISHED);
    await app.click('[data-testid=new-video-button]');
  });
});

// The rows of the Queue, in its order, as the page shows them.
const queueRows = (app) => app.exec(`
  return [...document.querySelectorAll('[data-testid=queue-row]')].map((row) => ({
    id: row.dataset.jobId,
    name: row.querySelector('[data-testid=queue-name]').innerText,
    engine: row.querySelector('[data-testid=queue-engine]')?.innerText ?? null,
    state: row.querySelector('[data-testid=queue-state]').innerText,
    status: row.dataset.state,
    bar: Number(row.querySelector('[data-testid=queue-bar]').dataset.value),
    selected: row.classList.contains('selected'),
  }));`);

const BODY_MODELS = ['SMPLX_FEMALE.npz', 'SMPLX_MALE.npz', 'SMPLX_NEUTRAL.npz'];
const BODY_MODELS_DIALOG = 'Choose the SMPL-X body model';
const jobList = (app) => app.exec(`return (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();`);

test('a GVHMR video waits for the body model until the user adds it', async (t) => {
  const s = installedSetup();
  // Valid model files as the fixture tool writes them, in a downloads folder:
  // one on its own, the official archive's layout, and a file that is neither.
  const bodyModels = bodyModelsDirOf(s.data);
  const downloads = tempDir('movelta-downloads-');
  for (const name of BODY_MODELS) copyFileSync(join(bodyModels, 'smplx', name), join(downloads, name));
  const archive = join(downloads, 'models_smplx_v1_1.zip');
  writeZip(archive, Object.fromEntries(BODY_MODELS.map((name) => [`models/smplx/${name}`, join(downloads, name)])));
  const notes = join(downloads, 'notes.txt');
  writeFileSync(notes, 'not a body model\n');
  rmSync(bodyModels, { recursive: true });
  s.fakes.script('comfy', { run: { outputs: runOutputs() } });
  const browser = fakeBrowser(s.home);

  const app = await App.start({ home: s.home, env: { ...s.env, ...browser.env } });
  after(async () => {
    await app.stop();
    s.dispose();
    rmSync(downloads, { recursive: true, force: true });
  });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  const addBodyModels = () => app.click('[data-testid=add-body-models-button]');

  await t.test('the header names the device the runtime runs on', async () => {
    assert.equal(await app.text('[data-testid=runtime-device]'), 'CPU');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=runtime-device]').title;`),
      'ComfyUI runs on the CPU: jobs take much longer than on a GPU');
  });

  await t.test('a dropped GVHMR video shows what to get and where, and submits nothing', async () => {
    assert.equal(await app.exec(`return document.querySelector('[data-testid=engine-gvhmr]').getAttribute('aria-pressed');`), 'true');
    await drop(app, [videos['walk.mp4']]);
    await app.waitForText('[data-testid=large-line]', 'Body model needed');
    const panel = await app.text('[data-testid=body-models-panel]');
    for (const text of ['https://smpl-x.is.tue.mpg.de', 'SMPL-X v1.1 (NPZ+PKL)', 'register for free', 'walk.mp4 starts']) {
      assert.ok(panel.includes(text), `panel without "${text}": ${panel}`);
    }
    assert.equal(await app.text('[data-testid=body-models-missing]'),
      'Missing: SMPLX_FEMALE.npz, SMPLX_MALE.npz, SMPLX_NEUTRAL.npz');
    assert.equal(await app.text('[data-testid=body-models-folder]'), `They go into ${bodyModels}`);
    assert.equal(await app.text('[data-testid=body-models-error]'), null);
    assert.deepEqual(await jobList(app), []);
    await windowShot(app, 'body-models');
    await app.setWindowRect({ width: 820, height: 560 });
    await windowShot(app, 'body-models-small');
    await app.setWindowRect({ width: 1100, height: 760 });

    // "Back" returns to the drop zone, still without a job.
    await app.click('[data-testid=back-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video');
    assert.equal(await app.text('[data-testid=body-models-panel]'), null);
    assert.deepEqual(await jobList(app), []);
  });

  await t.test('a SAM 3D Body video never waits for it', async () => {
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['second.m4v']]);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.deepEqual((await jobList(app)).map((j) => [j.engine, j.status]), [['sam3dbody', 'completed']]);
    await app.click('[data-testid=new-video-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video');
  });

  await t.test('files added in the file dialog let the waiting video run', async () => {
    await app.click('[data-testid=engine-gvhmr]');
    await drop(app, [videos['clip two.MOV']]);
    await app.waitForText('[data-testid=large-line]', 'Body model needed');
    // The engine of the drop counts, whatever the switch says later.
    await app.click('[data-testid=engine-sam3dbody]');

    // A file that is no body model: the panel says why, nothing is added.
    await chooseInFileDialog(addBodyModels, BODY_MODELS_DIALOG, notes);
    await app.waitForText('[data-testid=body-models-error]',
      `${notes}: not a body model file (.npz) or an archive (.zip) holding one`);
    assert.equal(await app.text('[data-testid=body-models-missing]'),
      'Missing: SMPLX_FEMALE.npz, SMPLX_MALE.npz, SMPLX_NEUTRAL.npz');
    await windowShot(app, 'body-models-error');
    // The tallest the panel gets, at the smallest window: it scrolls.
    await app.setWindowRect({ width: 820, height: 560 });
    await windowShot(app, 'body-models-error-small');
    await app.setWindowRect({ width: 1100, height: 760 });

    // One model file: the panel names the two still missing.
    await chooseInFileDialog(addBodyModels, BODY_MODELS_DIALOG, join(downloads, 'SMPLX_MALE.npz'));
    const partly = 'Added: SMPLX_MALE.npz\nStill missing: SMPLX_FEMALE.npz, SMPLX_NEUTRAL.npz';
    await waitFor(async () => (await textOf(app, '[data-testid=body-models-missing]')) === partly,
      { what: `the panel to read ${partly}` });
    assert.equal(await app.text('[data-testid=body-models-error]'), null);
    assert.ok(existsSync(join(bodyModels, 'smplx', 'SMPLX_MALE.npz')));
    assert.equal((await jobList(app)).length, 1, 'still only the SAM 3D Body job');
    await windowShot(app, 'body-models-partly');

    // The downloaded archive completes the set: the waiting video runs at once.
    await recordPanel(app);
    await chooseInFileDialog(addBodyModels, BODY_MODELS_DIALOG, archive);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.ok((await seenPanel(app)).some(([line]) => line === 'Recovering the motion'), 'the job ran its stages');
    for (const name of BODY_MODELS) assert.ok(existsSync(join(bodyModels, 'smplx', name)), name);
    const jobs = await jobList(app);
    assert.deepEqual(jobs.map((j) => [j.engine, j.status]), [['sam3dbody', 'completed'], ['gvhmr', 'completed']]);
    assert.equal(jobs[1].video_path, videos['clip two.MOV']);
    await waitForBody(app, 'the body in the viewer');
    await windowShot(app, 'body-models-job-done');

    // Now nothing is missing: the next GVHMR video starts without asking.
    await app.click('[data-testid=new-video-button]');
    await app.click('[data-testid=engine-gvhmr]');
    await drop(app, [videos['walk.mp4']]);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.equal(await app.text('[data-testid=body-models-panel]'), null);
    assert.equal((await jobList(app)).length, 3);
    await app.click('[data-testid=new-video-button]');
  });

  await t.test('a first video works: the site opens in the browser, or SAM 3D Body runs it at once', async () => {
    rmSync(bodyModels, { recursive: true });
    // Each engine says what it does, in its switch's tooltip.
    const about = await app.exec(`return ['gvhmr', 'sam3dbody'].map((e) => document.querySelector('[data-testid=engine-' + e + ']').title);`);
    assert.match(about[0], /^World-grounded whole-body motion of one person; needs the SMPL-X body model, which you download$/);
    assert.match(about[1], /^A full body mesh for every frame; the install downloads all its models$/);
    await app.click('[data-testid=engine-gvhmr]');
    const known = (await jobList(app)).length;
    await drop(app, [videos['walk.mp4'], videos['second.m4v']]);
    await app.waitForText('[data-testid=large-line]', 'Body model needed');

    // The site is a link the user's browser opens; the window stays on the panel.
    await app.click('[data-testid=body-models-site]');
    await waitFor(() => browser.read().includes('https://smpl-x.is.tue.mpg.de'), { what: 'the browser to be asked' });
    assert.equal(await app.wd('GET', '/url'), 'movelta://localhost/index.html');
    assert.equal(await app.text('[data-testid=large-line]'), 'Body model needed');

    // Without the download: both videos run with SAM 3D Body, now.
    assert.equal(await app.text('[data-testid=use-sam3dbody-button]'), 'Use SAM 3D Body for these videos');
    await app.click('[data-testid=use-sam3dbody-button]');
    await waitFor(async () => {
      const jobs = (await jobList(app)).slice(known);
      return jobs.length === 2 && jobs.every((j) => j.status === 'completed');
    }, { timeout: 30000, what: 'both videos to be done with SAM 3D Body' });
    assert.deepEqual((await jobList(app)).slice(known).map((j) => [j.video_path, j.engine]),
      [[videos['walk.mp4'], 'sam3dbody'], [videos['second.m4v'], 'sam3dbody']]);
    await app.waitForText('[data-testid=job-video]', 'walk.mp4');
    // The switch still gives new videos GVHMR.
    assert.equal(await app.exec(`return document.querySelector('[data-testid=engine-gvhmr]').getAttribute('aria-pressed');`), 'true');
  });

  await t.test('a GVHMR video dropped while a job runs waits beside it; the running job keeps the panel', async () => {
    s.fakes.script('comfy', { run: slowRun(1500) });
    const known = (await jobList(app)).length;
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['second.m4v']]);
    await app.waitForText('[data-testid=large-line]', /^(Getting the video ready|Finding the person|Recovering the motion|Building the body)$/);
    await app.click('[data-testid=engine-gvhmr]');
    await drop(app, [videos['walk.mp4'], videos['clip two.MOV']]);
    await app.waitForText('[data-testid=waiting-aside-text]', 'walk.mp4 and 1 more video wait for GVHMR\'s body model');
    assert.equal(await app.text('[data-testid=job-video]'), 'second.m4v');
    assert.equal(await app.text('[data-testid=body-models-panel]'), null);
    await windowShot(app, 'body-models-aside');
    await app.setWindowRect({ width: 820, height: 560 });
    await windowShot(app, 'body-models-aside-small');
    await app.setWindowRect({ width: 1100, height: 760 });
    // Its line opens its panel; Back lets the videos go and shows the running job again.
    await app.click('[data-testid=waiting-aside-open]');
    await app.waitForText('[data-testid=large-line]', 'Body model needed');
    assert.equal(await app.text('[data-testid=waiting-aside]'), null);
    await app.click('[data-testid=back-button]');
    await app.waitForText('[data-testid=job-video]', 'second.m4v');
    assert.equal(await app.text('[data-testid=waiting-aside]'), null);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 30000 });
    assert.deepEqual((await jobList(app)).slice(known).map((j) => [j.video_path, j.engine]),
      [[videos['second.m4v'], 'sam3dbody']], 'nothing submitted for the videos let go');
  });
});

// The uv release for this machine, as the install downloads it.
const UV_ASSET = `uv-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}-unknown-linux-gnu.tar.gz`;

// A home without the runtime, and a PATH with only the doubles of curl, uv,
// git and tar (no comfy-cli anywhere), each taking a while as over a network.
// `comfy` scripts the comfy-cli double that the install brings.
function setupFromNothing(comfy) {
  const home = makeTempHome();
  const fakes = new FakeDir();
  const bin = binWith(['curl', 'uv', 'git', 'tar']);
  const path = `${bin}:/usr/local/bin:/usr/bin:/bin`;
  assert.ok(whichFails('comfy', path), 'comfy is not on the PATH');
  const archive = 'uv release archive\n';
  const sha = createHash('sha256').update(archive).digest('hex');
  fakes.script('curl', { exit: 7, urls: {
    [UV_ASSET]: { exit: 0, body: archive, delay_ms: 300 },
    [`${UV_ASSET}.sha256`]: { exit: 0, body: `${sha}  ${UV_ASSET}\n` },
  } });
  fakes.script('uv', { delay_ms: 400 });
  fakes.script('git', { delay_ms: 500 });
  fakes.script('comfy', comfy);
  return {
    home,
    fakes,
    env: { PATH: path, MOVELTA_FAKE_DIR: fakes.dir, MOVELTA_COMFY_CLI: undefined,
           MOVELTA_AUTO_GLB: undefined, MOVELTA_SCREENSHOT_OUT: undefined },
    dispose() {
      fakes.dispose();
      rmSync(bin, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    },
  };
}

test('installing the runtime from nothing', async () => {
  const s = setupFromNothing({ install: { delay_ms: 1500 }, model: { delay_ms: 800 } });
  const app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime missing');
    assert.equal(await app.text('[data-testid=runtime-device]'), null, 'no device before the install');
    // Before the click: what comes, how much of it downloads, where it goes, what it runs on.
    await app.waitForText('[data-testid=install-folder]', dataDirOf(s.home));
    assert.equal(await app.text('[data-testid=install-text]'),
      'Movelta runs its models on this machine with ComfyUI. Before the first video it installs:');
    assert.deepEqual(await app.exec(`return [...document.querySelectorAll('[data-testid=install-items] li')].map((li) => li.innerText);`), [
      'ComfyUI and PyTorch, with comfy-cli to run them',
      'Node packs: ComfyUI-MotionCapture (GVHMR, SAM 3D Body), ComfyUI-VideoHelperSuite (video)',
      'The models of both engines (5 files)',
    ]);
    const download = /^About (\d+\.\d GB) of models, plus a few GB for ComfyUI and PyTorch · needs an internet connection$/
      .exec(await app.text('[data-testid=install-download]'));
    assert.ok(download, 'the download in figures');
    const deviceTold = await app.text('[data-testid=install-device]');
    assert.equal(await app.text('[data-testid=drop-zone]'), null);
    await windowShot(app, 'install-prompt');
    // The smallest window keeps all of it, the button whole.
    await resizeWindow(app, 820, 560);
    const prompt = await app.exec(`
      const box = (s) => document.querySelector(s).getBoundingClientRect();
      const panel = box('[data-testid=install-prompt]'), button = box('[data-testid=install-button]');
      const folder = document.querySelector('[data-testid=install-folder]');
      return { panel: [panel.right, panel.bottom], button: [button.right, button.bottom],
               height: window.innerHeight, folderFits: folder.scrollWidth <= folder.clientWidth };`);
    assert.ok(prompt.button[0] <= prompt.panel[0] && prompt.button[1] <= prompt.panel[1] && prompt.panel[1] <= prompt.height,
      `the button in its panel, in the window: ${JSON.stringify(prompt)}`);
    assert.ok(prompt.folderFits, 'the folder is whole');
    await windowShot(app, 'install-prompt-820x560');
    await resizeWindow(app, 1100, 760);

    // Every state of the install panel as the page shows it, and a page timer.
    await app.exec(`
      window.__install = []; window.__lines = []; window.__ticks = 0;
      setInterval(() => window.__ticks++, 50);
      new MutationObserver(() => {
        const msg = document.querySelector('[data-testid=install-message]')?.innerText ?? null;
        const bar = document.querySelector('[data-testid=install-progress-bar]')?.value ?? null;
        const last = window.__install[window.__install.length - 1];
        if (!last || last[0] !== msg || last[1] !== bar) window.__install.push([msg, bar]);
        // The plain line under the steps, with where each step stands.
        const line = document.querySelector('[data-testid=install-line]')?.innerText ?? null;
        const steps = [...document.querySelectorAll('[data-testid=install-steps] li')].map((li) => li.dataset.state).join(' ');
        if (line !== null && window.__lines.at(-1)?.[0] !== line) window.__lines.push([line, steps]);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
    await app.click('[data-testid=install-button]');
    await app.waitForText('[data-testid=runtime-status]', 'installing the runtime');

    // While the install runs: sample what is shown, and use the window.
    const samples = [];
    let engineClicks = 0;
    let shotTaken = false;
    await waitFor(async () => {
      const now = await app.exec(`return {
        msg: document.querySelector('[data-testid=install-message]')?.innerText ?? null,
        bar: document.querySelector('[data-testid=install-progress-bar]')?.value ?? null,
        ticks: window.__ticks };`);
      if (now.msg === null) return true;
      samples.push(now);
      const engine = engineClicks % 2 === 0 ? 'sam3dbody' : 'gvhmr';
      await app.click(`[data-testid=engine-${engine}]`);
      assert.equal(await app.exec(`return document.querySelector(args[0]).getAttribute('aria-pressed');`,
                                  `[data-testid=engine-${engine}]`), 'true');
      engineClicks++;
      if (!shotTaken && now.msg.startsWith('installing ComfyUI core')) {
        shotTaken = true;
        await windowShot(app, 'install-progress');
      }
      return false;
    }, { timeout: 60000, interval: 150, what: 'the install to end' });

    // The model files as the double wrote them: the downloads end at their own size.
    const models = join(dataDirOf(s.home), 'comfy', 'ComfyUI', 'models');
    const written = ['checkpoints/sam3.1_multiplex_fp16.safetensors', 'detection/sam_3d_body_dinov3_bf16.safetensors',
      'motion_capture/gvhmr.safetensors', 'motion_capture/vitpose.safetensors', 'motion_capture/hmr2.safetensors']
      .reduce((sum, f) => sum + statSync(join(models, f)).size, 0);
    const expected = [
      'installing comfy-cli 1.19.0',
      'installing ComfyUI core (downloads a few GB, one time)',
      'installing node packs: ComfyUI-MotionCapture, ComfyUI-VideoHelperSuite',
      `about ${download[1]} to download (5 files)`,
      'downloading sam3.1_multiplex_fp16.safetensors (1/5)',
      'downloading sam_3d_body_dinov3_bf16.safetensors (2/5)',
      'downloading gvhmr.safetensors (3/5)',
      'downloading vitpose.safetensors (4/5)',
      'downloading hmr2.safetensors (5/5)',
      `downloaded 5 files (${written} bytes)`,
    ];
    const shown = await app.exec(`return window.__install;`);
    const steps = shown.filter(([m]) => m !== null && m !== 'starting…');
    // A download's bar moves with its bytes under one message.
    const messages = steps.map(([m]) => m).filter((m, i, all) => i === 0 || m !== all[i - 1]);
    assert.deepEqual(messages.filter((m) => m !== 'runtime ready'), expected, `install panel went ${JSON.stringify(shown)}`);
    assert.deepEqual(steps.slice(0, 3).map(([, bar]) => bar), [0, 0.25, 0.5], `install panel went ${JSON.stringify(shown)}`);
    // The models step's bar, from its start to the end by the bytes downloaded, never back.
    const downloads = steps.slice(3).filter(([m]) => m !== 'runtime ready');
    assert.ok(downloads.every(([, bar], i) => bar >= 0.75 && bar <= 1 && (i === 0 || bar >= downloads[i - 1][1])),
      `install panel went ${JSON.stringify(shown)}`);
    assert.equal(downloads[downloads.length - 1][1], 1);
    // Sampled from outside, the panel moved through several steps, the bar never went back.
    const distinct = [...new Set(samples.map((x) => x.msg))];
    assert.ok(distinct.length >= 4, `sampled ${JSON.stringify(distinct)}`);
    assert.ok(samples.every((x, i) => i === 0 || x.bar >= samples[i - 1].bar), JSON.stringify(samples));
    // The page kept running its timers and answering clicks the whole time.
    assert.ok(engineClicks >= 10, `${engineClicks} engine clicks during the install`);
    const ticks = samples.map((x) => x.ticks);
    assert.ok(ticks.every((v, i) => i === 0 || v > ticks[i - 1]), `page timer stalled: ${ticks}`);

    // The same steps in plain words, each with where the list stands, the
    // download with its figures.
    const lines = await app.exec(`return window.__lines;`);
    const said = (pattern) => lines.find(([line]) => pattern.test(line));
    for (const [pattern, steps] of [
      [/^Installing comfy-cli$/, 'now next next next'],
      [/^Installing ComfyUI and torch$/, 'done now next next'],
      [/^Adding the motion-capture nodes$/, 'done done now next'],
      [/^Downloading the models · 10\.0 GB$/, 'done done done now'],
      [/^Downloading the SAM 3D Body model \(2 of 5\) · [\d.]+ of [\d.]+ GB/, 'done done done now'],
      [/^Downloading the HMR 2 body model \(5 of 5\) · /, 'done done done now'],
    ]) {
      assert.equal(said(pattern)?.[1], steps, `${pattern} in ${JSON.stringify(lines)}`);
    }

    // Installed: the work area, and the header says the runtime is there.
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    assert.equal(await app.text('[data-testid=install-ready]'), '✓ The runtime is ready');
    assert.equal(await app.text('[data-testid=runtime-device]'), 'CPU');
    assert.equal(deviceTold, 'CPU — jobs take much longer than on a GPU', 'the device the first-run screen told');
    assert.equal(await app.text('[data-testid=large-line]'), 'Drop a video');
    assert.equal(await app.text('[data-testid=error-line]'), null);
    assert.equal(await app.text('[data-testid=install-prompt]'), null);
    const data = dataDirOf(s.home);
    assert.ok(existsSync(join(data, 'bin', 'comfy')));
    assert.ok(existsSync(join(data, 'comfy', 'ComfyUI', 'custom_nodes', 'ComfyUI-VideoHelperSuite')));
    await windowShot(app, 'install-done');
  } finally {
    await app.stop();
    s.dispose();
  }
});

test('a failed install says why in words, its whole text line by line, and is tried again', async () => {
  const stderr = ['Resolving dependencies for ComfyUI', 'error: no matching distribution found for torch==2.12.1'];
  const s = setupFromNothing({ install: { ok: false, delay_ms: 300, stderr } });
  const app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime missing');
    await app.click('[data-testid=install-button]');
    const lines = ['comfy-cli command failed: comfy install', `stderr: ${stderr[0]}`, stderr[1]];
    await waitFor(async () => (await textOf(app, '[data-testid=failure-details-text]')) === lines.join('\n'),
      { timeout: 30000, what: 'the install\'s whole text under its details' });
    assert.equal(await app.text('[data-testid=install-failed]'), 'The install stopped');
    // Headed as a job's failure would be: the first line that is no wrapper.
    await app.waitForText('[data-testid=failure-headline]', stderr[0]);
    assert.equal(await app.text('[data-testid=error-line]'), null);
    await app.click('[data-testid=failure-details] summary');
    await windowShot(app, 'install-failed');

    // As laid out (WebKit's innerText folds the breaks of pre-wrap text, so
    // the boxes tell): each line of the message on a row of its own, whole,
    // one below the other, all starting at the same left edge.
    const rows = await app.exec(`
      const el = document.querySelector('[data-testid=failure-details-text]');
      const text = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.includes('\\n'));
      let at = 0;
      return args[0].map((line) => {
        const range = document.createRange();
        const start = text.data.indexOf(line, at);
        at = start + line.length;
        range.setStart(text, start);
        range.setEnd(text, at);
        const boxes = [...range.getClientRects()].filter((r) => r.width > 0);
        return { tops: [...new Set(boxes.map((r) => Math.round(r.top)))], left: Math.round(Math.min(...boxes.map((r) => r.left))) };
      });`, lines);
    assert.ok(rows.every((r) => r.tops.length === 1), `a line wraps: ${JSON.stringify(rows)}`);
    assert.ok(rows.every((r, i) => i === 0 || r.tops[0] > rows[i - 1].tops[0]), `lines not one below the other: ${JSON.stringify(rows)}`);
    assert.ok(rows.every((r) => r.left === rows[0].left), `lines not at one left edge: ${JSON.stringify(rows)}`);
    assert.equal(await app.text('[data-testid=runtime-status]'), 'runtime missing');
    assert.equal(await app.text('[data-testid=install-progress]'), null);

    // Retry runs the install again; once it has succeeded, the failure is gone.
    s.fakes.script('comfy', { install: { delay_ms: 300 } });
    await app.click('[data-testid=retry-button]');
    await app.waitForText('[data-testid=large-line]', 'Drop a video', { timeout: 60000 });
    assert.equal(await app.text('[data-testid=failure]'), null);
    assert.equal(await app.text('[data-testid=install-prompt]'), null);
    assert.equal(await app.text('[data-testid=runtime-status]'), 'runtime idle');
  } finally {
    await app.stop();
    s.dispose();
  }
});

// Records what the page shows below its header at every change: the install
// prompt or progress, the drop zone, or the job panel with its state and
// large line.
const recordView = (app) => app.exec(`
  window.__views = [];
  const view = () => {
    if (document.querySelector('[data-testid=install-progress]')) return 'install progress';
    if (document.querySelector('[data-testid=install-prompt]')) return 'install prompt';
    if (document.querySelector('[data-testid=drop-zone]')) return 'drop zone';
    const panel = document.querySelector('[data-testid=job-panel]');
    if (panel) return 'job ' + panel.dataset.state + ': ' + panel.querySelector('[data-testid=large-line]').innerText;
    return 'other';
  };
  const note = () => { const v = view(); if (window.__views.at(-1) !== v) window.__views.push(v); };
  new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  note();`);

test('a video dropped during the install runs once the runtime is in place', async () => {
  const s = setupFromNothing({ install: { delay_ms: 1500 }, model: { delay_ms: 800 }, run: { outputs: runOutputs() } });
  const app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime missing');
    await app.click('[data-testid=engine-sam3dbody]');
    await app.click('[data-testid=install-button]');
    await app.waitForText('[data-testid=install-message]', /^installing ComfyUI core/, { timeout: 30000 });
    await recordView(app);
    await drop(app, [videos['walk.mp4']]);
    // Still installing after the drop (a second install is refused as such),
    // and the job waits for the runtime: the core has none yet.
    const during = await app.exec(`
      const jobs = await (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();
      const second = await fetch('/ipc/runtime_install', { method: 'POST', body: '{}' });
      return { jobs, second: [second.status, await second.text()] };`);
    assert.deepEqual(during.second, [500, 'runtime installation already in progress']);
    assert.deepEqual(during.jobs, []);
    assert.notEqual(await app.text('[data-testid=install-message]'), null, 'the install panel stays');
    assert.equal(await app.text('[data-testid=job-panel]'), null);
    await windowShot(app, 'install-with-dropped-video');

    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 60000 });
    // From the drop on: the install panel, then the job's panel to its end,
    // never the drop zone or the install prompt.
    const views = await app.exec(`return window.__views;`);
    assert.equal(views[0], 'install progress', JSON.stringify(views));
    assert.match(views.at(-1), /^job done: Finished · /, JSON.stringify(views));
    assert.ok(views.slice(1).every((v) => v.startsWith('job ')), `the page went ${JSON.stringify(views)}`);
    assert.equal(await app.text('[data-testid=error-line]'), null);

    const jobs = await jobList(app);
    assert.deepEqual(jobs.map((j) => [j.engine, j.status, j.video_path]), [['sam3dbody', 'completed', videos['walk.mp4']]]);
    assert.equal(await app.text('[data-testid=artifacts-line]'), `artifacts: ${join(dataDirOf(s.home), 'jobs', jobs[0].id)}`);
    await waitForBody(app, 'the dropped video\'s body in the viewer');
    await windowShot(app, 'install-dropped-job-done');
  } finally {
    await app.stop();
    s.dispose();
  }
});
