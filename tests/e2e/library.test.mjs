// The Recent list of the main screen against the doubles of comfy-cli: jobs
// of a run stay listed across a restart with their pictures, open in the
// viewer, show in the file manager and can be deleted; a job cut short by a
// killed or quit app comes back as interrupted; a long list scrolls in its column,
// and what the core refuses shows in the page's error line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { App, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';
import { tempDir, makeFixtures, installedSetup, executing, pause, rectOf, countPixels, isOrange, writeJobRecord, layOutLibrary,
  windowsOf, closeWindow, dialogOf, focusWindow, pressKeys, resizeWindow } from './screen_support.mjs';

// A finished job's large line: what it made and in how long, as the core says it.
const FINISHED = /^Finished · (\d+ frames?|a body without motion) in \d+ (s|min)/;

const KEY = { down: '\uE015', up: '\uE013', enter: '\uE007', del: '\uE017', escape: '\uE00C', home: '\uE011', end: '\uE010' };
// Why a job whose program is gone ended, after where it stopped.
const GONE = ': Movelta was quit, or the process running the job ended, before the job did';
// What a record kept before interrupted was a status of its own said.
const OLD_INTERRUPTED = 'interrupted: Movelta quit before this job ended';

let fixtures;
let videos;
let dir;
before(() => {
  dir = tempDir('movelta-library-');
  fixtures = makeFixtures(dir);
  videos = {};
  for (const name of ['walk.mp4', 'fails.mp4', 'slow.mp4']) {
    videos[name] = join(dir, name);
    writeFileSync(videos[name], `not really a video: ${name}\n`);
  }
});
after(() => rmSync(dir, { recursive: true, force: true }));

// The window as the user sees it, once the last change has reached the screen.
async function windowShot(app, name) {
  await sleep(800);
  app.saveWindowShot(join(shotsDir(), `library-${name}.png`));
}

const runOutputs = () => [{ name: 'preview3d_00001_.glb', copy_from: fixtures.walk }];
const drop = (app, paths) => app.exec(`window.__movelta_drag('drop', args[0]);`, paths);
const invoke = (app, command, args = {}) =>
  app.exec(`return (await fetch('/ipc/' + args[0], { method: 'POST', body: JSON.stringify(args[1]) })).json();`, command, args);

// Every row the Recent list draws, in the list's order, as the page shows it.
const rows = (app) => app.exec(`
  const drawn = [...document.querySelectorAll('[data-testid=recent-row]')];
  drawn.sort((a, b) => a.getAttribute('aria-posinset') - b.getAttribute('aria-posinset'));
  return drawn.map((row) => {
    const part = (id) => row.querySelector('[data-testid=' + id + ']');
    const img = part('recent-thumb');
    return {
      id: row.dataset.jobId,
      of: Number(row.getAttribute('aria-setsize')),
      name: part('recent-name').innerText,
      engine: part('recent-engine').innerText,
      when: part('recent-when').innerText,
      status: part('recent-status')?.innerText ?? null,
      reason: part('recent-status')?.getAttribute('title') ?? null,
      label: row.getAttribute('aria-label'),
      selected: row.getAttribute('aria-selected') === 'true',
      open: row.classList.contains('open'),
      thumb: img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : null,
      placeholder: part('recent-thumb-placeholder') !== null,
    };
  });`);

const row = (id) => `[data-testid=recent-row][data-job-id="${id}"]`;

// The SHA-256 of the bytes behind a row's picture.
const shownThumbSha = (app, id) => app.exec(`
  const img = document.querySelector(args[0] + ' [data-testid=recent-thumb]');
  const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');`, row(id));
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

const focusList = (app) => app.exec(`document.querySelector('[data-testid=recent-list]').focus();`);

// Waits until the viewer's canvas shows the orange body.
async function waitForBody(app, what) {
  return waitFor(async () => {
    const rect = await rectOf(app, '[data-testid=viewer-canvas]');
    return countPixels(decodePng(await app.screenshotPng()), rect, isOrange) > 200;
  }, { timeout: 20000, interval: 300, what });
}

// A file manager for the desktop's "open this folder": a desktop entry for
// folders, made the default in the home's mimeapps.list, whose program notes
// what it was asked to open. The app gets no D-Bus session, so it opens the
// folder through that default handler.
function fakeFileManager(home) {
  const own = tempDir('movelta-file-manager-');
  const log = join(own, 'opened.log');
  const program = join(own, 'file-manager');
  writeFileSync(program, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n`, { mode: 0o755 });
  const dataHome = join(home, '.local', 'share');
  mkdirSync(join(dataHome, 'applications'), { recursive: true });
  writeFileSync(join(dataHome, 'applications', 'movelta-test-files.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test Files\nExec=${program} %U\nMimeType=inode/directory;\nNoDisplay=true\n`);
  writeFileSync(join(home, '.config', 'mimeapps.list'), '[Default Applications]\ninode/directory=movelta-test-files.desktop\n');
  const runtimeDir = tempDir('movelta-runtime-dir-');
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtimeDir, XDG_DATA_HOME: dataHome,
           XDG_CONFIG_HOME: join(home, '.config'), XDG_CURRENT_DESKTOP: undefined },
    // What it was asked to open, as paths: GIO hands a local folder over as
    // a path or as a file:// URI.
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [])
      .map((arg) => (arg.startsWith('file://') ? fileURLToPath(arg) : arg)),
    dispose() {
      rmSync(own, { recursive: true, force: true });
      rmSync(runtimeDir, { recursive: true, force: true });
    },
  };
}

// "HH:MM" of a time, in local time as the page tells it.
const clockOf = (ms) => {
  const d = new Date(ms);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
};

// The orange body in a picture: how many pixels, and the box around them.
function bodyIn(img) {
  let n = 0, top = img.height, bottom = -1, left = img.width, right = -1;
  for (let y = 0; y < img.height; y++) for (let x = 0; x < img.width; x++) {
    if (!isOrange(img.pixel(x, y))) continue;
    n++;
    top = Math.min(top, y); bottom = Math.max(bottom, y); left = Math.min(left, x); right = Math.max(right, x);
  }
  return { n, top, bottom, left, right };
}

// The job panel's button lies wholly inside the panel, the panel inside the
// window, and nothing of the panel is scrolled out of view; the queue is on
// screen above the list.
async function assertWholeInPanel(app, button) {
  const layout = await app.exec(`
    const box = (el) => el.getBoundingClientRect();
    const panel = document.querySelector('[data-testid=job-panel]');
    const p = box(panel), b = box(document.querySelector('[data-testid=' + args[0] + ']'));
    return { panel: [p.left, p.top, p.right, p.bottom], button: [b.left, b.top, b.right, b.bottom],
             scrolls: panel.scrollHeight > panel.clientHeight, height: window.innerHeight,
             queue: document.querySelector('[data-testid=queue]') !== null };`, button);
  const [pl, pt, pr, pb] = layout.panel, [bl, bt, br, bb] = layout.button;
  assert.ok(layout.queue, 'the queue is on screen');
  assert.ok(pl <= bl && pt <= bt && br <= pr && bb <= pb && pb <= layout.height && !layout.scrolls,
    `${button} whole in its panel: ${JSON.stringify(layout)}`);
}

test('jobs stay in the Recent list across a restart: picture, opening, file manager, deleting', async () => {
  const s = installedSetup();
  const files = fakeFileManager(s.home);
  const env = { ...s.env, ...files.env };
  // A settings file that cannot be read: a long note, from the start.
  writeFileSync(join(s.data, 'settings.json'), '{"theme": ');
  let app = await App.start({ home: s.home, env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    // No job yet: no list, the drop zone has the column.
    assert.equal(await app.text('[data-testid=recent]'), null);

    // A SAM 3D Body job runs to its end; its row shows the body's picture.
    await app.click('[data-testid=engine-sam3dbody]');
    s.fakes.script('comfy', { run: { outputs: runOutputs() } });
    await drop(app, [videos['walk.mp4']]);
    await app.waitForText('[data-testid=large-line]', FINISHED, { timeout: 60000 });
    await waitForBody(app, 'the body in the viewer');
    // In the smallest window, with the note and the queue above the list,
    // the finished job's panel shows "New video" whole, nothing scrolled.
    await app.waitForText('[data-testid=note] .note-text', /^the settings file .* cannot be read/);
    await resizeWindow(app, 820, 560);
    await assertWholeInPanel(app, 'new-video-button');
    await windowShot(app, 'finished-note-820x560');
    await resizeWindow(app, 1100, 760);
    const [done] = await invoke(app, 'library_list');
    const doneDir = join(s.data, 'jobs', done.id);
    const thumbFile = join(doneDir, 'thumb.png');
    await waitFor(async () => (await rows(app))[0]?.thumb !== null, { what: 'the row\'s picture' });
    assert.ok(existsSync(thumbFile), 'thumb.png is in the job folder');
    assert.equal(await shownThumbSha(app, done.id), sha256(thumbFile), 'the row shows thumb.png');
    const [first] = await rows(app);
    assert.deepEqual({ ...first, when: undefined, label: undefined }, {
      id: done.id, name: 'walk.mp4', engine: 'SAM 3D Body', when: undefined, status: 'completed', reason: null,
      of: 1, label: undefined, selected: false, open: true, thumb: [256, 256], placeholder: false,
    });
    assert.match(first.when, new RegExp(`^(today|yesterday) ${clockOf(done.created_at_unix_ms)}$`));
    assert.equal(first.label, `walk.mp4, SAM 3D Body, ${first.when}, completed`);
    assert.deepEqual(await app.exec(`return [document.querySelector('[data-testid=recent-list]').getAttribute('role'),
      document.querySelector('[data-testid=recent-row]').getAttribute('role')];`), ['listbox', 'option']);

    // The picture: the body, framed in a square on a clear background.
    const picture = decodePng(readFileSync(thumbFile));
    assert.deepEqual([picture.width, picture.height], [256, 256]);
    const body = bodyIn(picture);
    assert.ok(body.n > 2000, `the body fills ${body.n} pixels`);
    assert.ok(body.bottom - body.top > 256 * 0.4, `the body spans rows ${body.top}..${body.bottom}`);
    assert.ok(Math.abs((body.left + body.right) / 2 - 128) < 40, `the body spans columns ${body.left}..${body.right}`);
    for (const [x, y] of [[0, 0], [255, 0], [0, 255], [255, 255]]) assert.equal(picture.alpha(x, y), 0, `corner ${x},${y}`);
    // Making it left the view on screen as it was: drawn at its own size.
    await waitForBody(app, 'the body still in the viewer');
    const canvas = await app.exec(`const c = document.querySelector('[data-testid=viewer-canvas]');
      return [c.width, c.height, Math.round(c.clientWidth * devicePixelRatio), Math.round(c.clientHeight * devicePixelRatio)];`);
    assert.deepEqual(canvas.slice(0, 2), canvas.slice(2), 'the canvas keeps its size');

    // A failing job: its row says so, with the core's reason as tooltip.
    s.fakes.script('comfy', { run: { ok: false, error: { message: 'no person found' } } });
    await drop(app, [videos['fails.mp4']]);
    await app.waitForText('[data-testid=large-line]', 'Failed', { timeout: 60000 });
    const reason = await app.exec(`return document.querySelector('[data-testid=failure-details-text]').textContent;`);
    await waitFor(async () => (await rows(app)).length === 2 && (await rows(app))[0].status === 'failed',
      { what: 'the failed job\'s row' });
    const failedId = (await rows(app))[0].id;
    // A failed job's panel is taller: its last button stays whole too.
    await resizeWindow(app, 820, 560);
    await assertWholeInPanel(app, 'back-button');
    await windowShot(app, 'failed-note-820x560');
    await app.click('[data-testid=note-dismiss]');
    await resizeWindow(app, 1100, 760);
    await app.click('[data-testid=back-button]');
    await windowShot(app, 'two-jobs');

    // Quit and start again on the same home.
    await app.stop();
    app = await App.start({ home: s.home, env });
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    await waitFor(async () => (await rows(app)).every((r) => r.thumb !== null || r.placeholder),
      { what: 'the rows and their pictures' });
    const listed = await rows(app);
    assert.deepEqual(listed.map((r) => [r.id, r.name, r.engine, r.status, r.reason, r.thumb, r.placeholder]), [
      [failedId, 'fails.mp4', 'SAM 3D Body', 'failed', reason, null, true],
      [done.id, 'walk.mp4', 'SAM 3D Body', 'completed', null, [256, 256], false],
    ]);
    assert.equal(await shownThumbSha(app, done.id), sha256(thumbFile), 'the row still shows thumb.png');
    assert.equal(await app.text('[data-testid=large-line]'), 'Drop a video');
    assert.equal(await app.text('[data-testid=viewer-placeholder]'), 'mesh appears here');
    await windowShot(app, 'after-restart');

    // Keyboard: the arrows move the selection, Enter opens the job.
    await focusList(app);
    await app.pressKeys(KEY.down);
    assert.deepEqual((await rows(app)).map((r) => r.selected), [true, false]);
    await app.pressKeys(KEY.down);
    assert.deepEqual((await rows(app)).map((r) => r.selected), [false, true]);
    assert.equal(await app.exec(`return document.querySelector('[data-testid=recent-list]').getAttribute('aria-activedescendant');`),
      `recent-${done.id}`);
    await app.pressKeys(KEY.enter);
    await waitForBody(app, 'the reopened job\'s body');
    assert.match(await app.text('[data-testid=large-line]'), FINISHED);
    assert.equal(await app.text('[data-testid=artifacts-line]'), `artifacts: ${doneDir}`);
    assert.deepEqual((await rows(app)).map((r) => r.open), [false, true]);
    await windowShot(app, 'reopened');

    // The smallest window: the job panel keeps its room, the list the rest.
    await resizeWindow(app, 820, 560);
    await windowShot(app, 'small');
    const layout = await app.exec(`
      const box = (s) => document.querySelector(s).getBoundingClientRect();
      const panel = box('[data-testid=job-panel]'), list = box('[data-testid=recent-list]');
      const last = [...document.querySelectorAll('[data-testid=recent-row]')].at(-1).getBoundingClientRect();
      return { panelBottom: panel.bottom, listTop: list.top, listBottom: list.bottom, lastBottom: last.bottom,
               height: window.innerHeight, button: box('[data-testid=new-video-button]').bottom };`);
    assert.ok(layout.button <= layout.panelBottom && layout.panelBottom <= layout.listTop, JSON.stringify(layout));
    assert.ok(layout.listBottom <= layout.height, JSON.stringify(layout));
    assert.ok(layout.lastBottom <= layout.listBottom + 1, `both rows in view: ${JSON.stringify(layout)}`);
    await resizeWindow(app, 1100, 760);

    // A click opens a job too: the failed one shows its reason, no model.
    await app.click('[data-testid=new-video-button]');
    await app.click(row(failedId));
    await app.waitForText('[data-testid=large-line]', 'Failed');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=failure-details-text]').textContent;`), reason);
    assert.equal(await app.text('[data-testid=viewer-placeholder]'), 'mesh appears here');
    await app.click(row(done.id));
    await app.waitForText('[data-testid=large-line]', FINISHED);
    await waitForBody(app, 'the clicked job\'s body');

    // "Show in folder": the desktop's file manager opens the mesh's folder,
    // and for a job without a mesh, the job's folder.
    await app.click(`${row(done.id)} [data-testid=recent-reveal]`);
    await waitFor(async () => files.opened().length === 1, { what: 'the file manager to be asked' });
    assert.deepEqual(files.opened(), [doneDir]);
    await app.click(`${row(failedId)} [data-testid=recent-reveal]`);
    await waitFor(async () => files.opened().length === 2, { what: 'the file manager to be asked again' });
    assert.equal(files.opened()[1], join(s.data, 'jobs', failedId));
    assert.equal(await app.text('[data-testid=error-line]'), null);

    // Delete asks first in the row; Escape keeps the job.
    await focusList(app);
    await app.pressKeys(KEY.up, KEY.down);
    await app.pressKeys(KEY.del);
    await app.waitForText(`${row(done.id)} [data-testid=recent-delete-question]`, /Delete this job and its files\?/);
    assert.equal(await app.exec(`return document.activeElement.dataset.testid;`), 'recent-delete-cancel');
    await windowShot(app, 'delete-question');
    await app.pressKeys(KEY.escape);
    await waitFor(async () => (await app.text('[data-testid=recent-delete-question]')) === null, { what: 'the question to go' });
    assert.ok(existsSync(doneDir));
    assert.equal((await rows(app)).length, 2);

    // Asked again and confirmed: the row, the folder and the open model go.
    await app.pressKeys(KEY.del);
    await app.click(`${row(done.id)} [data-testid=recent-delete-confirm]`);
    await waitFor(async () => (await rows(app)).length === 1, { what: 'the row to go' });
    assert.ok(!existsSync(doneDir), 'the job folder is gone');
    assert.equal(await app.text('[data-testid=viewer-placeholder]'), 'mesh appears here');
    assert.equal(await app.text('[data-testid=large-line]'), 'Drop a video');
    assert.equal(await app.text('[data-testid=error-line]'), null);
    // The selection went to the row that is left.
    assert.deepEqual((await rows(app)).map((r) => [r.id, r.selected]), [[failedId, true]]);

    // The last one, by mouse: the list goes, the drop zone has the column.
    await app.click(`${row(failedId)} [data-testid=recent-delete]`);
    await app.click(`${row(failedId)} [data-testid=recent-delete-confirm]`);
    await waitFor(async () => (await app.text('[data-testid=recent]')) === null, { what: 'the list to go' });
    assert.ok(!existsSync(join(s.data, 'jobs', failedId)));
    assert.deepEqual(await invoke(app, 'library_list'), []);
  } finally {
    await app.stop();
    files.dispose();
    s.dispose();
  }
});

// Ends what a killed app left running: the server double comfy-cli's
// double launched (recorded in comfy-cli's config under its HOME).
function endLeftovers(fakeDir) {
  const log = join(fakeDir, 'log.jsonl');
  const calls = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
  const pids = [];
  for (const home of new Set(calls.filter((c) => c.tool === 'comfy').map((c) => c.env.HOME))) {
    const record = join(home, '.config', 'comfy-cli', 'config.ini');
    const m = existsSync(record) ? /background = \('[^']*', \d+, (\d+)\)/.exec(readFileSync(record, 'utf8')) : null;
    if (m) pids.push(Number(m[1]));
  }
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
  return pids;
}

test('jobs cut short by killing the app are listed as interrupted after a restart', async () => {
  const s = installedSetup();
  // The run reports its first node, then takes far longer than the test.
  s.fakes.script('comfy', { run: { events: [executing('1'), pause(600000)], outputs: runOutputs() } });
  let app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['slow.mp4']]);
    await app.waitForText('[data-testid=large-line]', 'Getting the video ready', { timeout: 20000 });
    // This run's jobs are listed as they go, the second one queued behind
    // the first from its submission on; neither can be deleted meanwhile.
    await waitFor(async () => (await rows(app))[0]?.status === 'running', { what: 'the running job\'s row' });
    await drop(app, [videos['walk.mp4']]);
    await waitFor(async () => (await rows(app)).length === 2, { what: 'the queued job\'s row' });
    const [queued, running] = await rows(app);
    assert.deepEqual([queued.name, queued.status, running.name, running.status], ['walk.mp4', 'queued', 'slow.mp4', 'running']);
    for (const r of [queued, running]) {
      assert.equal(await app.exec(`return document.querySelector(args[0]).disabled;`, `${row(r.id)} [data-testid=recent-delete]`), true);
    }
    await windowShot(app, 'running');

    app.proc.kill('SIGKILL');
    assert.equal((await app.exited).signal, 'SIGKILL');
    await app.stop();
    assert.equal(endLeftovers(s.fakes.dir).length, 1, 'the server was left running');
    const record = (id) => JSON.parse(readFileSync(join(s.data, 'jobs', id, 'job.json'), 'utf8'));
    assert.deepEqual([record(queued.id).status, record(running.id).status], ['queued', 'processing'],
      'the killed app left its jobs unfinished');

    app = await App.start({ home: s.home, env: s.env });
    await waitFor(async () => (await rows(app)).length === 2, { what: 'the rows after the restart' });
    // Each says where it stopped: the queued one before it started, the
    // running one at the stage its record had reached.
    const after = await rows(app);
    assert.deepEqual(after.map((r) => [r.id, r.name, r.status]), [
      [queued.id, 'walk.mp4', 'interrupted'],
      [running.id, 'slow.mp4', 'interrupted'],
    ]);
    assert.equal(after[0].reason, 'interrupted before it started' + GONE);
    assert.match(after[1].reason, /^interrupted while (preparing|estimating motion): /);
    assert.ok(after[1].reason.endsWith(GONE), after[1].reason);
    for (const [id, reason] of [[queued.id, after[0].reason], [running.id, after[1].reason]]) {
      assert.equal(await app.exec(`return document.querySelector(args[0]).disabled;`, `${row(id)} [data-testid=recent-delete]`), false);
      assert.deepEqual([record(id).status, record(id).message], ['interrupted', reason]);
    }
    await windowShot(app, 'interrupted');

    // Opened, an interrupted job says so from its status, no failure.
    await app.click(row(running.id));
    await app.waitForText('[data-testid=large-line]', 'Interrupted');
    assert.deepEqual(await app.exec(`const panel = document.querySelector('[data-testid=job-panel]');
      return [panel.dataset.state, panel.querySelector('[data-testid=muted-line]').textContent,
              panel.querySelector('[data-testid=failure]') === null, panel.querySelector('[data-testid=retry-button]').innerText];`),
      ['interrupted', after[1].reason, true, 'Run again']);
    await windowShot(app, 'interrupted-opened');
  } finally {
    await app.stop();
    endLeftovers(s.fakes.dir);
    s.dispose();
  }
});

test('a job running when the app is quit is interrupted, not failed by the quit\'s signal to its tools', async () => {
  // The quit ends the app's children with SIGTERM: the job's comfy-cli died
  // of it, and the job was failed with "exit code signal: 15 (SIGTERM)".
  const s = installedSetup();
  s.fakes.script('comfy', { run: { events: [executing('1'), pause(600000)], outputs: runOutputs() } });
  let app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['slow.mp4']]);
    await waitFor(async () => (await rows(app))[0]?.status === 'running', { what: 'the running job\'s row' });
    const [running] = await rows(app);
    await app.stop();  // SIGTERM, as a desktop's quit
    // Ended by the quit, or left for the next start to find: never failed.
    const record = () => JSON.parse(readFileSync(join(s.data, 'jobs', running.id, 'job.json'), 'utf8'));
    assert.ok(['interrupted', 'processing'].includes(record().status), JSON.stringify(record()));

    app = await App.start({ home: s.home, env: s.env });
    await waitFor(async () => (await rows(app)).length === 1, { what: 'the row after the restart' });
    const [after] = await rows(app);
    assert.equal(after.status, 'interrupted');
    assert.match(after.reason, /^interrupted while [a-z ]+: Movelta was quit/);
    assert.doesNotMatch(after.reason, /SIGTERM|signal/);
    assert.equal(record().status, 'interrupted');
  } finally {
    await app.stop();
    endLeftovers(s.fakes.dir);
    s.dispose();
  }
});

test('closing the window during a job asks first; stopping it leaves the job interrupted', async () => {
  const s = installedSetup();
  s.fakes.script('comfy', { run: { events: [executing('1')], hold: join(s.fakes.dir, 'never'), outputs: runOutputs() } });
  let app = await App.start({ home: s.home, env: s.env });
  try {
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    await app.click('[data-testid=engine-sam3dbody]');
    await drop(app, [videos['slow.mp4']]);
    await waitFor(async () => (await rows(app))[0]?.status === 'running', { what: 'the running job\'s row' });
    const [running] = await rows(app);
    const [main] = windowsOf(app.proc.pid);

    // The close button asks; Return takes the answer that has the focus, Keep Running.
    closeWindow(main);
    await dialogOf(app.proc.pid, main);
    await windowShot(app, 'close-question');
    pressKeys('Return');
    await waitFor(() => windowsOf(app.proc.pid).length === 1, { what: 'the question to go' });
    assert.equal(app.proc.exitCode, null, 'the app goes on');
    assert.equal((await rows(app))[0].status, 'running');

    // Ctrl+Q asks the same; Stop and Quit ends the app.
    focusWindow(main);
    pressKeys('ctrl+q');
    await dialogOf(app.proc.pid, main);
    pressKeys('alt+s');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    await app.stop();

    app = await App.start({ home: s.home, env: s.env });
    await waitFor(async () => (await rows(app)).length === 1, { what: 'the row after the restart' });
    const [after] = await rows(app);
    assert.deepEqual([after.id, after.status], [running.id, 'interrupted']);
    assert.match(after.reason, /^interrupted while preparing: Movelta was quit/);
    const record = JSON.parse(readFileSync(join(s.data, 'jobs', running.id, 'job.json'), 'utf8'));
    assert.deepEqual([record.status, record.message], ['interrupted', after.reason]);
  } finally {
    await app.stop();
    endLeftovers(s.fakes.dir);
    s.dispose();
  }
});

test('a long Recent list scrolls in its column at the normal and the smallest size; refusals are said', async () => {
  const s = installedSetup();
  const now = Date.now();
  const kinds = [
    { status: 'completed', message: 'collecting results' },
    { status: 'failed', message: 'comfy-cli command failed: comfy run\nstderr: no person found' },
    { status: 'failed', message: OLD_INTERRUPTED },  // read as interrupted
    { status: 'cancelled', message: 'cancelled' },
  ];
  // Fourteen jobs, an hour and a half apart, newest first; one record unreadable.
  const jobs = Array.from({ length: 14 }, (_, i) => {
    const created = now - i * 90 * 60 * 1000 - 1000;
    return { id: `job_${created}`, created, video_path: `/home/me/videos/take ${14 - i}.mp4`,
             engine: i % 3 === 0 ? 'gvhmr' : 'sam3dbody', ...kinds[i % kinds.length] };
  });
  jobs[5].text = '{"id": "job_';
  // A record whose mesh lies outside the data dir, which "Show in folder" may not show.
  jobs[2].artifacts = [{ kind: 'glb', path: fixtures.walk }];
  for (const job of jobs) writeJobRecord(s.data, job);

  const app = await App.start({ home: s.home, env: s.env });
  try {
    await waitFor(async () => (await rows(app))[0]?.of === 14, { what: 'a list of fourteen' });
    const listed = await rows(app);
    assert.ok(listed.length >= 6, `${listed.length} rows drawn`);
    assert.deepEqual(listed.map((r) => r.id), jobs.slice(0, listed.length).map((j) => j.id), 'newest first');
    assert.deepEqual(listed.slice(0, 4).map((r) => r.status), ['completed', 'failed', 'interrupted', 'cancelled']);
    assert.equal(listed[1].reason, kinds[1].message);
    assert.equal(listed[5].name, jobs[5].id, 'an unreadable record goes by its id');
    assert.equal(listed[5].status, 'failed');
    assert.match(listed[5].reason, /^this job's record cannot be read: /);

    const measure = () => app.exec(`
      const list = document.querySelector('[data-testid=recent-list]');
      const box = (el) => el.getBoundingClientRect();
      const selected = document.querySelector('[data-testid=recent-row][aria-selected=true]');
      return { scrollHeight: list.scrollHeight, clientHeight: list.clientHeight, scrollTop: list.scrollTop,
               listTop: box(list).top, listBottom: box(list).bottom, height: window.innerHeight,
               drop: box(document.querySelector('[data-testid=drop-zone]')).height,
               rowHeight: box(document.querySelector('[data-testid=recent-row]')).height,
               selectedTop: selected && box(selected).top, selectedBottom: selected && box(selected).bottom };`);
    for (const [width, height] of [[1100, 760], [820, 560]]) {
      await resizeWindow(app, width, height);
      await focusList(app);
      await app.pressKeys(KEY.down);
      const top = await measure();
      assert.ok(top.scrollHeight > top.clientHeight, `the list scrolls: ${JSON.stringify(top)}`);
      assert.ok(top.listBottom <= top.height, `the list ends in the window: ${JSON.stringify(top)}`);
      assert.ok(top.drop >= 140, `the drop zone keeps its room: ${JSON.stringify(top)}`);
      assert.ok(top.clientHeight >= 2 * top.rowHeight, `the list has room for rows: ${JSON.stringify(top)}`);
      await windowShot(app, `long-${width}x${height}`);
      // End brings the last row into view by scrolling the list, not the page.
      await app.pressKeys(KEY.end);
      await waitFor(async () => {
        const m = await measure();
        return m.scrollTop > 0 && m.selectedTop >= m.listTop - 1 && m.selectedBottom <= m.listBottom + 1;
      }, { what: 'the last row in view' });
      assert.deepEqual((await rows(app)).filter((r) => r.selected).map((r) => r.id), [jobs[13].id]);
      assert.equal(await app.exec(`return document.scrollingElement.scrollTop;`), 0);
      await windowShot(app, `long-${width}x${height}-end`);
      await app.pressKeys(KEY.home);
    }

    // What the desktop cannot show is a note, which the user dismisses.
    await app.click(`${row(jobs[2].id)} [data-testid=recent-reveal]`);
    await app.waitForText('[data-testid=note] .note-text', 'path is outside the Movelta data dir');
    assert.equal(await app.text('[data-testid=error-line]'), null);
    // The note takes room above the columns: in the smallest window a
    // finished job's panel still shows its button whole, nothing scrolled.
    await app.click(row(jobs[0].id));
    await waitFor(() => app.exec(`return document.querySelector('[data-testid=job-panel]')?.dataset.state === 'done';`),
      { what: 'the finished job on screen' });
    const finished = await app.exec(`
      const box = (el) => el.getBoundingClientRect();
      const panel = document.querySelector('[data-testid=job-panel]');
      const p = box(panel), b = box(document.querySelector('[data-testid=new-video-button]'));
      return { panel: [p.left, p.top, p.right, p.bottom], button: [b.left, b.top, b.right, b.bottom],
               scrolls: panel.scrollHeight > panel.clientHeight, height: window.innerHeight };`);
    const [pl, pt, pr, pb] = finished.panel, [bl, bt, br, bb] = finished.button;
    assert.ok(pl <= bl && pt <= bt && br <= pr && bb <= pb && pb <= finished.height && !finished.scrolls,
      `"New video" whole in its panel: ${JSON.stringify(finished)}`);
    await windowShot(app, 'finished-note-820x560');
    await app.click('[data-testid=new-video-button]');
    await app.click('[data-testid=note-dismiss]');
    assert.equal(await app.text('[data-testid=note]'), null);
    // What the core refuses of a job shows in the error line.
    // A job whose folder went meanwhile: the refusal shows, and its row goes.
    rmSync(join(s.data, 'jobs', jobs[0].id), { recursive: true });
    await app.click(`${row(jobs[0].id)} [data-testid=recent-delete]`);
    await app.click(`${row(jobs[0].id)} [data-testid=recent-delete-confirm]`);
    await app.waitForText('[data-testid=error-line]', `job \`${jobs[0].id}\` not found`);
    await waitFor(async () => (await rows(app))[0].of === 13, { what: 'the vanished job\'s row to go' });
    assert.equal((await rows(app))[0].id, jobs[1].id);
  } finally {
    await app.stop();
    s.dispose();
  }
});

test('a library of 2,000 jobs draws only the rows in view, each with its picture, and the keys reach every row', async () => {
  const s = installedSetup();
  const jobs = layOutLibrary(s.data, 2000);
  const app = await App.start({ home: s.home, env: s.env });
  // The rows drawn, in order, with their place in the list and whether their picture is in.
  const drawn = () => app.exec(`
    const list = document.querySelector('[data-testid=recent-list]').getBoundingClientRect();
    return [...document.querySelectorAll('[data-testid=recent-row]')]
      .map((row) => ({ id: row.dataset.jobId, at: Number(row.getAttribute('aria-posinset')),
                       of: Number(row.getAttribute('aria-setsize')), selected: row.getAttribute('aria-selected') === 'true',
                       inView: row.getBoundingClientRect().bottom > list.top && row.getBoundingClientRect().top < list.bottom,
                       thumb: row.querySelector('[data-testid=recent-thumb]')?.naturalWidth ?? 0 }))
      .sort((a, b) => a.at - b.at);`);
  const hasPicture = (at) => jobs[at - 1].status === 'completed';
  // Waits until the whole library is read (the page reads the first
  // screenful first) and the rows in view show their pictures; returns the
  // rows drawn.
  const settled = (what) => waitFor(async () => {
    const rows = await drawn();
    const shown = rows.filter((r) => r.inView);
    return shown.length > 0 && rows.every((r) => r.of === 2000) &&
      shown.every((r) => (r.thumb === 32) === hasPicture(r.at)) && rows;
  }, { what });
  try {
    await resizeWindow(app, 1100, 760);
    await waitFor(async () => (await drawn()).length > 0, { what: 'the first rows' });
    let rows = await settled('the first rows\' pictures');
    const inView = rows.filter((r) => r.inView).length;
    assert.ok(inView >= 4, `${inView} rows in view`);
    assert.ok(rows.length <= inView + 13, `${rows.length} rows drawn for ${inView} in view`);
    assert.deepEqual(rows.map((r) => [r.id, r.of]), jobs.slice(0, rows.length).map((j) => [j.id, 2000]));
    await windowShot(app, '2000');

    // Scrolled to the middle: the rows there are drawn, with their pictures.
    await app.exec(`document.querySelector('[data-testid=recent-list]').scrollTop = 1000 * 66;`);
    rows = await settled('the middle rows\' pictures');
    assert.ok(rows.length <= inView + 13, `${rows.length} rows drawn`);
    assert.ok(rows.some((r) => r.inView && r.id === jobs[1000].id), JSON.stringify(rows.map((r) => r.at)));
    assert.deepEqual(rows.map((r) => r.id), jobs.slice(rows[0].at - 1, rows.at(-1).at).map((j) => j.id));

    // End selects the last job and brings it into view; Page Up moves a page.
    await focusList(app);
    await app.pressKeys(KEY.end);
    rows = await settled('the last rows');
    assert.deepEqual(rows.filter((r) => r.selected).map((r) => [r.at, r.inView, r.id]), [[2000, true, jobs[1999].id]]);
    await app.pressKeys('\uE00E');  // Page Up
    await waitFor(async () => (await drawn()).find((r) => r.selected)?.at < 2000, { what: 'the selection a page up' });
    const up = (await drawn()).find((r) => r.selected);
    assert.ok(up.inView && 2000 - up.at >= inView - 1 && 2000 - up.at <= inView + 1, `a page up: ${up.at}`);
    // Home goes back to the first; its picture is still there.
    await app.pressKeys(KEY.home);
    rows = await settled('the first rows again');
    assert.deepEqual(rows.filter((r) => r.selected).map((r) => [r.at, r.inView]), [[1, true]]);
    assert.equal(await app.exec(`return document.querySelector('[data-testid=recent-list]').getAttribute('aria-activedescendant');`),
      `recent-${jobs[0].id}`);
  } finally {
    await app.stop();
    s.dispose();
  }
});
