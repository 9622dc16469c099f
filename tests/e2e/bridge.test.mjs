// The command bridge, events and file drops in the real window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync, mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { spawn, execFileSync } from 'node:child_process';
import { App, buildDir, makeTempHome, dataDirOf, sleep, waitFor } from './harness.mjs';
import { makeCompleteRuntime, fakeSetup, emptySceneGlb } from './runtime.mjs';

let app, fakes, home, data;

// Calls a command the way the page does and returns {ok} or {err}.
const invoke = (command, args = {}) =>
  app.exec(`
    const r = await fetch('/ipc/' + args[0], { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args[1]) });
    if (r.status !== 200) return { err: await r.text() };
    const type = r.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) {
      const bytes = new Uint8Array(await r.arrayBuffer());
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return { bytes: bytes.length, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') };
    }
    return { ok: await r.json() };`, command, args);

before(async () => {
  home = makeTempHome();
  data = dataDirOf(home);
  makeCompleteRuntime(data);
  fakes = fakeSetup({
    comfy: { run: { outputs: [{ name: 'preview3d_00001_.glb', content: emptySceneGlb(), mtime_offset_s: 1 }] } },
  });
  app = await App.start({ home, env: fakes.env });
  // Record every event and drag the page receives, in arrival order.
  await app.exec(`
    window.__seen = [];
    const ev = window.__movelta_event, drag = window.__movelta_drag;
    window.__movelta_event = (c, p) => { window.__seen.push(['event', c, JSON.stringify(p)]); return ev(c, p); };
    window.__movelta_drag = (k, paths) => { window.__seen.push(['drag', k, paths]); return drag(k, paths); };`);
});
after(() => app?.stop());

test('every command answers the page, errors as their plain text', async () => {
  const info = await invoke('app_info');
  assert.deepEqual(Object.keys(info.ok), ['data_dir', 'comfy_cli_version', 'comfy_core_version', 'auto_glb', 'screenshot_out']);
  assert.equal(info.ok.data_dir, data);

  const st = await invoke('runtime_status');
  assert.deepEqual(st.ok, {
    comfy_cli_installed: true, workspace_provisioned: true, server_running: false, server_url: null, comfy_cli_version: '1.19.0', device: 'cpu', remote: null,
  });
  assert.deepEqual(await invoke('job_list'), { ok: [] });
  assert.deepEqual(await invoke('job_status', { jobId: 'job_1' }), { ok: null });
  assert.deepEqual(await invoke('cancel_job', { jobId: 'job_1' }), { err: 'job `job_1` not found' });
  assert.deepEqual(await invoke('submit_job', { videoPath: '/v.mp4', engine: 'GVHMR' }), { err: 'unknown engine `GVHMR`' });
  assert.deepEqual(await invoke('submit_job', { videoPath: '/nope/v.mp4', engine: 'gvhmr' }), { err: 'video not found: /nope/v.mp4' });
  assert.deepEqual(await invoke('submit_job', { engine: 'gvhmr' }),
    { err: 'invalid args for command `submit_job`: missing required key `videoPath`' });
  assert.deepEqual(await invoke('debug_save_png', { bytes: [1, 2, 3], path: '/tmp/x.json' }),
    { err: 'debug_save_png is only available in debug builds' });
  assert.deepEqual(await invoke('read_artifact', { path: '/etc/hostname' }), { err: 'path is outside the Movelta data dir' });
  assert.deepEqual(await invoke('read_artifact', { path: join(data, 'missing.glb') }),
    { err: 'No such file or directory (os error 2)' });
  assert.deepEqual(await invoke('no_such_command'), { err: 'command `no_such_command` not found' });
  const installed = await invoke('runtime_install');
  assert.equal(installed.ok.workspace_provisioned, true);
});

test('read_artifact bytes arrive intact', async () => {
  const bytes = Buffer.alloc(3 * 1024 * 1024 + 101);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + (i >> 9)) & 255;
  const file = join(data, 'jobs', 'big', 'mesh.glb');
  mkdirSync(join(data, 'jobs', 'big'), { recursive: true });
  writeFileSync(file, bytes);
  const got = await invoke('read_artifact', { path: file });
  assert.equal(got.bytes, bytes.length);
  assert.equal(got.sha256, createHash('sha256').update(bytes).digest('hex'));
});

test('the events of a whole job arrive in order', async () => {
  const video = join(home, 'walk 01.mp4');
  writeFileSync(video, 'video');
  await app.exec(`window.__seen.length = 0;`);
  const { ok: id } = await invoke('submit_job', { videoPath: video, engine: 'sam3dbody' });
  assert.match(id, /^job_\d{13}$/);
  await waitFor(async () => (await app.exec(`return window.__seen.some(([, , p]) => typeof p === 'string' && JSON.parse(p).status === 'completed');`)),
    { timeout: 30000, what: 'the completed event' });
  const events = (await app.exec(`return window.__seen;`)).filter(([kind, ch]) => kind === 'event' && ch === 'job://progress').map(([, , p]) => JSON.parse(p));
  assert.ok(events.every((e) => e.job_id === id));
  assert.deepEqual(Object.keys(events[0]), ['job_id', 'status', 'stage', 'progress', 'message', 'elapsed_seconds', 'seconds_left', 'estimated', 'headline', 'hint']);
  const going = { headline: null, hint: null };  // no failure
  assert.deepEqual(events[0], { job_id: id, status: 'processing', stage: 'preparing', progress: 0.05, message: 'starting headless ComfyUI',
    elapsed_seconds: 0, seconds_left: null, estimated: false, ...going });
  // The time since the start only goes on; no run here was timed before,
  // so no guess and no time left.
  for (const [i, e] of events.entries()) {
    assert.equal(typeof e.elapsed_seconds, 'number', JSON.stringify(e));
    if (i > 0) assert.ok(e.elapsed_seconds >= events[i - 1].elapsed_seconds, JSON.stringify(e));
    assert.equal(e.estimated, false, JSON.stringify(e));
  }
  const shown = ({ elapsed_seconds, seconds_left, estimated, ...rest }) => rest;
  // SAM 3D Body's graph loads its models first: the job is still preparing.
  assert.deepEqual(shown(events[1]), { job_id: id, status: 'processing', stage: 'preparing', progress: 0.05, message: 'recovering motion on your machine', ...going });
  // The end says what was made (the double's GLB has no animation) and in how long.
  const { message, ...last } = shown(events.at(-1));
  assert.deepEqual(last, { job_id: id, status: 'completed', stage: 'finalizing', progress: 1, ...going });
  assert.match(message, /^a body without motion in (\d+ min )?\d+ s$/);
  assert.equal(events.at(-1).seconds_left, null);
  assert.deepEqual(shown(events.at(-2)), { job_id: id, status: 'processing', stage: 'finalizing', progress: 0.95, message: 'collecting results', ...going });
  // The run's events walk the stages forward: preparing, detecting_person,
  // estimating_motion, building_mesh, as the double runs the nodes in the
  // order ComfyUI does (6 2 1 3 4 5 7 8 9 10).
  const order = ['preparing', 'detecting_person', 'estimating_motion', 'building_mesh'];
  const runStages = events.slice(2, -2).map((e) => order.indexOf(e.stage));
  assert.ok(runStages.length >= 10);
  assert.deepEqual(runStages, [...runStages].sort((a, b) => a - b));
  assert.deepEqual(new Set(runStages), new Set([0, 1, 2, 3]));
  const job = await invoke('job_status', { jobId: id });
  assert.equal(job.ok.status, 'completed');
  assert.deepEqual(job.ok.artifacts, [{ kind: 'glb', path: join(data, 'jobs', id, 'mesh.glb') }]);
});

test('a real file drop reaches the page with its absolute path', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'movelta drop '));
  const file = join(dir, 'notes ü 1.txt');
  writeFileSync(file, 'x');
  await app.exec(`window.__seen.length = 0;`);
  const source = spawn(join(buildDir, 'tests', 'drag_source'), ['1150', '200', file], { stdio: 'ignore' });
  try {
    await sleep(1500);
    const xdo = (...args) => execFileSync('xdotool', args);
    xdo('mousemove', '1200', '250');
    await sleep(200);
    xdo('mousedown', '1');
    for (let x = 1190; x >= 500; x -= 60) {
      xdo('mousemove', String(x), '300');
      await sleep(40);
    }
    await sleep(300);
    xdo('mouseup', '1');
    const drops = await waitFor(async () => {
      const seen = await app.exec(`return window.__seen.filter(([kind]) => kind === 'drag');`);
      return seen.some(([, k]) => k === 'drop') ? seen : null;
    }, { timeout: 10000, what: 'the drop' });
    const kinds = drops.map(([, k]) => k);
    assert.equal(kinds[0], 'enter');
    assert.ok(kinds.includes('over'));
    assert.equal(kinds.at(-1), 'drop');
    assert.ok(!kinds.includes('leave'), `no leave before a drop: ${kinds}`);
    assert.deepEqual(drops.at(-1)[2], [file]);
  } finally {
    source.kill();
  }
});

test('the window keeps answering while a slow installation runs', async () => {
  // A runtime whose models are missing, with a slow download.
  const repo = join(data, 'comfy', 'ComfyUI');
  const { rmSync, statSync } = await import('node:fs');
  rmSync(join(repo, 'models/detection/sam_3d_body_dinov3_bf16.safetensors'));
  fakes.write('comfy', { model: { delay_ms: 3000 } });
  await app.exec(`window.__seen.length = 0; window.__install = fetch('/ipc/runtime_install', { method: 'POST', body: '{}' }).then((r) => r.json());`);
  const probe = await app.exec(`
    const frames = await new Promise((res) => { let n = 0; const t = performance.now();
      const tick = () => { n++; if (performance.now() - t < 1000) requestAnimationFrame(tick); else res(n); }; requestAnimationFrame(tick); });
    const list = await (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();
    const second = await fetch('/ipc/runtime_install', { method: 'POST', body: '{}' });
    return { frames, jobs: list.length, second: [second.status, await second.text()] };`);
  // Answered while the installation still ran: a second one is refused as such.
  assert.deepEqual(probe.second, [500, 'runtime installation already in progress']);
  assert.equal(typeof probe.jobs, 'number', 'the job list answered too');
  assert.ok(probe.frames >= 2, `the page kept painting (${probe.frames} frames in a second)`);
  const status = await app.exec(`return await window.__install;`);
  assert.equal(status.workspace_provisioned, true);
  const reports = (await app.exec(`return window.__seen;`)).filter(([, ch]) => ch === 'runtime://bootstrap').map(([, , p]) => JSON.parse(p));
  // While the file downloads, a report each half second that a figure
  // changes, with the message it started with; its rate and time left
  // follow the clock.
  const milestones = reports
    .filter((p, i) => i === 0 || p.message !== reports[i - 1].message)
    .map((p) => ({ ...p, bytes_per_second: null, seconds_left: null }));
  const listed = 2830737652;
  const written = statSync(join(repo, 'models/detection/sam_3d_body_dinov3_bf16.safetensors')).size;
  const none = { bytes_done: null, bytes_total: null, bytes_per_second: null, seconds_left: null };
  const bytes = (done, total) => ({ bytes_done: done, bytes_total: total, bytes_per_second: null, seconds_left: null });
  assert.deepEqual(milestones, [
    { step: 'models', message: 'about 2.8 GB to download (1 file)', fraction: 0.75, ...bytes(0, listed) },
    { step: 'models', message: 'downloading sam_3d_body_dinov3_bf16.safetensors (1/1)', fraction: 0.75, ...bytes(0, listed) },
    { step: 'models', message: `downloaded 1 file (${written} bytes)`, fraction: 1, ...bytes(written, written) },
    { step: 'models', message: 'runtime ready', fraction: 1, ...none },
  ]);
  assert.deepEqual(Object.keys(reports[0]), ['step', 'message', 'fraction', 'bytes_done', 'bytes_total', 'bytes_per_second', 'seconds_left']);
});
