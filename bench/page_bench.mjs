#!/usr/bin/env node
// The page in the real window against a bare WebKitGTK window (bare_webview),
// both measured in this run:
//   start   spawn → main screen painted (the page's first contentful paint)
//           against spawn → the bare window's load-finished;     target ≤ 1.2×
//   memory  idle PSS of the whole process tree (UI, web and network
//           processes) against the bare window's;                target ≤ 1.2×
//   viewer  read_artifact + glTF parse + bounds + framing of the SMPL-sized
//           walk, timed in the page, against read + parse alone; target ≤ 2×
//   library spawn → the Recent list of 2,000 jobs painted (the page's mark
//           "library-shown") against spawn → the same mark with no job;
//           target ≤ 1.1×; and library_list alone, timed in the page
// Run under an X display:
//   xvfb-run -a -s "-screen 0 1280x1024x24" node bench/page_bench.mjs [runs] [start,memory,viewer,library]
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { App, appBinary, buildDir, root, sleep, waitFor } from '../tests/e2e/harness.mjs';
import { createServer } from 'node:net';
import { installedSetup, layOutLibrary, makeFixtures, tempDir } from '../tests/e2e/screen_support.mjs';

const RUNS = Number(process.argv[2] ?? 5);
const ONLY = new Set((process.argv[3] ?? 'start,memory,viewer,library').split(','));
const bareBinary = join(buildDir, 'bench', 'bare_webview');
const IDLE_MS = 6000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x, unit) => `${x.toFixed(unit === 'MiB' ? 1 : 1)} ${unit}`;

function report(name, unit, app, bare, target) {
  const ratio = median(app) / median(bare);
  console.log(`${name.padEnd(8)} app ${fmt(median(app), unit).padStart(10)}   baseline ${fmt(median(bare), unit).padStart(10)}` +
              `   ratio ${ratio.toFixed(2)} (target ≤ ${target})   ${ratio <= target ? 'ok' : 'OVER'}`);
  console.log(`         runs app [${app.map((x) => x.toFixed(1)).join(', ')}]  baseline [${bare.map((x) => x.toFixed(1)).join(', ')}]`);
}

// ---- process tree and PSS -------------------------------------------------

function childrenMap() {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  return kids;
}

// Sum of PSS over `pid` and all its descendants, in MiB, and the processes' names.
function treePss(pid) {
  const kids = childrenMap();
  const todo = [pid];
  let kb = 0;
  const names = [];
  while (todo.length) {
    const p = todo.pop();
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const pss = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)[1]);
      kb += pss;
      names.push(`${readFileSync(`/proc/${p}/comm`, 'utf8').trim()}=${(pss / 1024).toFixed(0)}`);
    } catch { /* gone */ }
    todo.push(...(kids.get(p) ?? []));
  }
  return { mib: kb / 1024, names };
}

async function stopProcess(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  const exited = new Promise((res) => proc.on('exit', res));
  proc.kill('SIGTERM');
  if (!(await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]))) proc.kill('SIGKILL');
}

async function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => res(port)); });
    srv.on('error', rej);
  });
}

// ---- the bare window --------------------------------------------------------

async function bareStartMs() {
  const env = { ...process.env, WEBKIT_INSPECTOR_SERVER: '127.0.0.1:0' };
  const t0 = Date.now();
  const proc = spawn(bareBinary, ['--quit-after-load'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitFor(async () => /loaded (\d+)/.test(out), { timeout: 30000, interval: 20, what: 'the bare window to load' });
  const loaded = Number(/loaded (\d+)/.exec(out)[1]);
  await stopProcess(proc);
  return loaded - t0;
}

async function bareIdleMib() {
  const proc = spawn(bareBinary, [], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitFor(async () => out.includes('loaded'), { timeout: 30000, interval: 20, what: 'the bare window to load' });
  await sleep(IDLE_MS);
  const pss = treePss(proc.pid);
  await stopProcess(proc);
  return pss;
}

// ---- the app -----------------------------------------------------------------

// Spawn → the main screen shown. This WebKit reports no paint timing, and a
// WebDriver session attached during the start slows the start itself, so the
// figure is read afterwards from the page's own clock: its load event, which
// follows the screen's mounting (the page mounts the screen synchronously
// while its module script runs, before DOMContentLoaded). The baseline is the
// bare window's load-finished as seen by its UI process, later still than its
// page's load event.
async function appStartMs() {
  const s = installedSetup();
  const [inspectorPort, driverPort] = [await freePort(), await freePort()];
  const env = { ...process.env, HOME: s.home, XDG_CONFIG_HOME: join(s.home, '.config'),
                WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` };
  for (const [k, v] of Object.entries(s.env)) if (v === undefined) delete env[k]; else env[k] = v;
  const t0 = Date.now();
  const proc = spawn(appBinary, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  await sleep(5000);
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${driverPort}`;
  try {
    const session = await waitFor(async () => {
      const r = await fetch(`${base}/session`, { method: 'POST', body: JSON.stringify({ capabilities: { alwaysMatch: {} } }) });
      return (await r.json()).value?.sessionId;
    }, { timeout: 30000, interval: 100, what: 'a WebDriver session' });
    const r = await fetch(`${base}/session/${session}/execute/sync`, { method: 'POST', body: JSON.stringify({
      script: `return { screen: !!document.querySelector('[data-testid=drop-zone]'), t: performance.timing.toJSON() };`, args: [] }) });
    const { screen, t } = (await r.json()).value;
    if (!screen) throw new Error('the main screen is not shown');
    await fetch(`${base}/session/${session}`, { method: 'DELETE' }).catch(() => {});
    return { load: t.loadEventEnd - t0, dcl: t.domContentLoadedEventEnd - t0, nav: t.navigationStart - t0 };
  } finally {
    driver.kill('SIGTERM');
    await stopProcess(proc);
    s.dispose();
  }
}

async function appIdleMib() {
  const s = installedSetup();
  const env = { ...process.env, HOME: s.home, XDG_CONFIG_HOME: join(s.home, '.config') };
  for (const [k, v] of Object.entries(s.env)) if (v === undefined) delete env[k]; else env[k] = v;
  const proc = spawn(appBinary, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  await sleep(IDLE_MS + 1500);
  const pss = treePss(proc.pid);
  await stopProcess(proc);
  s.dispose();
  return pss;
}

async function bundleProbe() {
  const { rolldown } = await import(pathToFileURL(join(root, 'ui', 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
  const bundle = await rolldown({
    input: join(root, 'bench', 'viewer_probe.ts'),
    platform: 'browser',
    resolve: { modules: [join(root, 'ui', 'node_modules'), 'node_modules'] },
    logLevel: 'silent',
  });
  const { output } = await bundle.generate({ format: 'iife' });
  await bundle.close();
  return output[0].code;
}

async function viewerTimes() {
  const code = await bundleProbe();
  const s = installedSetup();
  const models = join(s.data, 'bench-models');
  mkdirSync(models, { recursive: true });
  const fixtures = makeFixtures(tempDir('movelta-bench-'));
  const glb = join(models, 'walk.glb');
  copyFileSync(fixtures.walk, glb);
  const app = await App.start({ home: s.home, env: s.env });
  try {
    await app.exec(`(0, eval)(args[0]);`, code);
    return await app.exec(`
      const probe = window.__viewerProbe, path = args[0], runs = args[1];
      await probe.parseOnly(path); await probe.full(path);   // warm-up
      const parse = [], full = [];
      for (let i = 0; i < runs; i++) { parse.push(await probe.parseOnly(path)); full.push(await probe.full(path)); }
      return { parse, full };`, glb, Math.max(RUNS, 7));
  } finally {
    await app.stop();
    s.dispose();
  }
}

// Spawn → the page's mark that the first reading of the library is painted,
// with `jobs` job folders laid out in a fresh data dir beforehand; read, as
// for the start, from the page's clock once the start is over. With jobs, it
// then times `library_list` alone in the page, `calls` times.
const LIBRARY_JOBS = 2000;
async function appLibraryStart(jobs, calls) {
  const s = installedSetup();
  if (jobs > 0) layOutLibrary(s.data, jobs);
  const [inspectorPort, driverPort] = [await freePort(), await freePort()];
  const env = { ...process.env, HOME: s.home, XDG_CONFIG_HOME: join(s.home, '.config'),
                WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` };
  for (const [k, v] of Object.entries(s.env)) if (v === undefined) delete env[k]; else env[k] = v;
  const t0 = Date.now();
  const proc = spawn(appBinary, [], { env, stdio: ['ignore', 'ignore', 'ignore'] });
  await sleep(5000);
  const driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], { stdio: 'ignore' });
  const base = `http://127.0.0.1:${driverPort}`;
  const exec = async (session, script) => {
    const r = await fetch(`${base}/session/${session}/execute/async`, { method: 'POST', body: JSON.stringify({
      script: `const done = arguments[arguments.length - 1]; (async () => { ${script} })().then(done, (e) => done({ error: String(e) }));`,
      args: [] }) });
    const { value } = await r.json();
    if (value?.error) throw new Error(value.error);
    return value;
  };
  try {
    const session = await waitFor(async () => {
      const r = await fetch(`${base}/session`, { method: 'POST', body: JSON.stringify({ capabilities: { alwaysMatch: {} } }) });
      return (await r.json()).value?.sessionId;
    }, { timeout: 30000, interval: 100, what: 'a WebDriver session' });
    const shown = await waitFor(async () => {
      const page = await exec(session, `
        const [mark] = performance.getEntriesByName('library-shown');
        return { at: mark && performance.timeOrigin + mark.startTime,
                 rows: document.querySelectorAll('[data-testid=recent-row]').length,
                 listed: Number(document.querySelector('[data-testid=recent-row]')?.getAttribute('aria-setsize') ?? 0) };`);
      return page.at && page;
    }, { timeout: 60000, interval: 200, what: 'the page\'s mark that the library is shown' });
    if (shown.listed !== jobs) throw new Error(`the list holds ${shown.listed} jobs, not ${jobs}`);
    const list = calls === 0 ? [] : await exec(session, `
      const times = [];
      let bytes = 0;
      for (let i = 0; i < ${calls}; i++) {
        const t = performance.now();
        const r = await fetch('/ipc/library_list', { method: 'POST', body: '{}' });
        const text = await r.text();
        JSON.parse(text);
        times.push(performance.now() - t);
        bytes = text.length;
      }
      return { times, bytes };`);
    await fetch(`${base}/session/${session}`, { method: 'DELETE' }).catch(() => {});
    return { shown: shown.at - t0, rows: shown.rows, list };
  } finally {
    driver.kill('SIGTERM');
    await stopProcess(proc);
    s.dispose();
  }
}

// ---- run -------------------------------------------------------------------------

console.log(`page benchmarks, ${RUNS} runs each (medians), app ${appBinary}, baseline ${bareBinary}`);

if (ONLY.has('start')) {
const appStart = [], appDcl = [], appNav = [], bareStart = [];
for (let i = 0; i < RUNS; i++) {
  bareStart.push(await bareStartMs());
  const t = await appStartMs();
  appStart.push(t.load);
  appDcl.push(t.dcl);
  appNav.push(t.nav);
}
report('start', 'ms', appStart, bareStart, 1.2);
console.log(`         app medians: navigation start ${median(appNav).toFixed(0)} ms, screen mounted (DOMContentLoaded) ` +
            `${median(appDcl).toFixed(0)} ms, load event ${median(appStart).toFixed(0)} ms after spawn`);
}

if (ONLY.has('memory')) {
const appMem = [], bareMem = [];
let names;
for (let i = 0; i < RUNS; i++) {
  const b = await bareIdleMib();
  const a = await appIdleMib();
  bareMem.push(b.mib);
  appMem.push(a.mib);
  names = { app: a.names, bare: b.names };
}
report('memory', 'MiB', appMem, bareMem, 1.2);
console.log(`         processes: app ${names.app.join(' ')}; baseline ${names.bare.join(' ')}`);
}

if (ONLY.has('viewer')) {
  const v = await viewerTimes();
  report('viewer', 'ms', v.full, v.parse, 2);
}

if (ONLY.has('library')) {
  const full = [], empty = [], listTimes = [];
  let rows = 0, bytes = 0;
  for (let i = 0; i < RUNS; i++) {
    empty.push((await appLibraryStart(0, 0)).shown);
    const r = await appLibraryStart(LIBRARY_JOBS, 3);
    full.push(r.shown);
    listTimes.push(...r.list.times);
    rows = r.rows;
    bytes = r.list.bytes;
  }
  report('library', 'ms', full, empty, 1.1);
  console.log(`         ${LIBRARY_JOBS} jobs, ${rows} rows drawn; library_list alone (in the page, ${(bytes / 1024).toFixed(0)} KiB ` +
              `answer read and parsed): median ${median(listTimes).toFixed(1)} ms over ${listTimes.length} calls`);
}
