// Set-ups shared by the screen tests and the page benchmarks: test models,
// a data dir with the runtime already in place, scripted doubles, and pixel
// checks on the viewer's part of a screenshot.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, symlinkSync, rmSync, existsSync, chmodSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { root, buildDir, fakesBin, dataDirOf, makeTempHome, waitFor } from './harness.mjs';

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// walk.glb (animated orange body walking in place), stroll.glb (the body
// walking 2.5 m forward, at 24 fps), rest_pose.glb and static.glb into `dir`,
// and the bodies shaped like real results: sam3d_walk.glb (SAM 3D Body's, one
// person, 300 frames), sam3d_two.glb (two people, 96 frames at 24 fps) and
// smpl_walk.glb (GVHMR's).
export function makeFixtures(dir) {
  execFileSync(process.execPath, [join(root, 'ui', 'scripts', 'make-fixtures.mjs'), dir], { stdio: 'ignore' });
  return { walk: join(dir, 'walk.glb'), stroll: join(dir, 'stroll.glb'), rest: join(dir, 'rest_pose.glb'),
           static: join(dir, 'static.glb'), sam3d: join(dir, 'sam3d_walk.glb'), sam3dTwo: join(dir, 'sam3d_two.glb'),
           smpl: join(dir, 'smpl_walk.glb') };
}


// A data dir whose runtime counts as complete: comfy-cli in bin/, a
// provisioned workspace, both node packs at their commits, every model file
// and GVHMR's body model.
export function installRuntime(data) {
  execFileSync(join(fakesBin, 'movelta-test-fixture'), ['complete-runtime', data]);
}

// GVHMR's body model folder of a data dir.
export const bodyModelsDirOf = (data) => join(data, 'comfy', 'ComfyUI', 'models', 'motion_capture', 'body_models');

// A zip archive of `entries` (name in the archive → file), stored uncompressed.
export function writeZip(file, entries) {
  const parts = [], directory = [];
  let offset = 0;
  for (const [name, source] of Object.entries(entries)) {
    const data = readFileSync(source);
    const nameBytes = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);      // local file header
    local.writeUInt16LE(20, 4);              // version needed: 2.0
    local.writeUInt32LE(crc32(data), 14);
    local.writeUInt32LE(data.length, 18);    // compressed size
    local.writeUInt32LE(data.length, 22);    // size
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);    // central directory entry
    central.writeUInt16LE(20, 4);            // made by
    central.writeUInt16LE(20, 6);            // version needed
    central.writeUInt32LE(crc32(data), 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);       // where its local header is
    parts.push(local, nameBytes, data);
    directory.push(Buffer.concat([central, nameBytes]));
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(directory);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);          // end of central directory
  end.writeUInt16LE(directory.length, 8);
  end.writeUInt16LE(directory.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  writeFileSync(file, Buffer.concat([...parts, dir, end]));
}

// Chooses `path` in the shell's open-file dialog, a real GTK file chooser,
// as a user would: `open()` makes the page open it, ctrl+L opens its location
// field, the path is typed, Return opens it.
export function chooseInFileDialog(open, title, path) {
  return typeIntoFileDialog(open, title, 'ctrl+l', path);
}

// Chooses every file the open-file dialog lists in `folder` (those its
// filter lets through), as a user would: the folder is typed into the
// location field and opened, ctrl+A selects its files, alt+O opens them
// (keys to the focused dialog: ctrl+A sent to its window misses the list).
export async function chooseAllInFileDialog(open, title, folder) {
  const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 20000 }).stdout.trim();
  const isOpen = (dialog) => xdotool('search', '--onlyvisible', '--name', title).split('\n').includes(dialog);
  const settle = () => new Promise((r) => setTimeout(r, 300));
  for (let attempt = 0; attempt < 3; attempt++) {
    await open();
    const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', title).split('\n')[0];
    if (!dialog) throw new Error(`no dialog "${title}"`);
    xdotool('windowfocus', '--sync', dialog);
    await settle();
    xdotool('key', 'ctrl+l');
    xdotool('type', folder.endsWith('/') ? folder : `${folder}/`);
    await settle();
    xdotool('key', 'Return');
    await settle();
    await settle();
    xdotool('key', 'ctrl+a');
    await settle();
    xdotool('key', 'alt+o');
    for (let tries = 0; tries < 10 && isOpen(dialog); tries++) await settle();
    if (!isOpen(dialog)) return;
    for (let tries = 0; tries < 10 && isOpen(dialog); tries++) {
      xdotool('key', '--window', dialog, 'Escape');
      await settle();
    }
  }
  throw new Error(`the dialog "${title}" did not open the files of ${folder}`);
}

// Saves to `path` through the shell's save dialog: the name field (focused,
// holding the suggested name) is replaced with the whole path, Return saves.
// With `shot`, the screen with the dialog open is saved there first, for
// people to look at.
export function saveInFileDialog(open, title, path, shot) {
  return typeIntoFileDialog(open, title, 'ctrl+a', path, shot);
}

// Keys that reach a dialog before it takes them are lost now and then: a
// dialog that stays open is cancelled and opened again. Return and Escape go
// to the dialog's window alone, so none can reach the main window once the
// dialog has closed.
async function typeIntoFileDialog(open, title, fieldKey, path, shot) {
  const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 20000 }).stdout.trim();
  const isOpen = (dialog) => xdotool('search', '--onlyvisible', '--name', title).split('\n').includes(dialog);
  const settle = () => new Promise((r) => setTimeout(r, 300));
  for (let attempt = 0; attempt < 3; attempt++) {
    await open();
    const dialog = xdotool('search', '--sync', '--onlyvisible', '--name', title).split('\n')[0];
    if (!dialog) throw new Error(`no dialog "${title}"`);
    xdotool('windowfocus', '--sync', dialog);
    await settle();
    if (shot && attempt === 0) {
      await settle();
      spawnSync('import', ['-window', 'root', shot], { timeout: 20000 });
    }
    xdotool('key', fieldKey);
    xdotool('type', path);
    for (let tries = 0; tries < 10 && isOpen(dialog); tries++) {
      await settle();
      xdotool('key', '--window', dialog, 'Return');
    }
    await settle();
    if (!isOpen(dialog)) return;
    for (let tries = 0; tries < 10 && isOpen(dialog); tries++) {
      xdotool('key', '--window', dialog, 'Escape');
      await settle();
    }
  }
  throw new Error(`the dialog "${title}" did not take ${path}`);
}

// The doubles' script folder. `script(tool, value)` rewrites a tool's script;
// the doubles read it afresh on every call.
export class FakeDir {
  constructor() {
    this.dir = tempDir('movelta-fakes-');
    // Nothing answers on the server port: the status probe says so at once.
    this.script('curl', { exit: 7 });
  }
  script(tool, value) {
    writeFileSync(join(this.dir, `${tool}.json`), JSON.stringify(value));
  }
  dispose() { rmSync(this.dir, { recursive: true, force: true }); }
}

// The user's web browser, as the desktop knows it: a program that writes
// down the address it was asked to open.
export function fakeBrowser(home) {
  const opened = join(home, 'opened.txt');
  const apps = join(home, '.local', 'share', 'applications');
  mkdirSync(apps, { recursive: true });
  const script = join(home, 'browser.sh');
  writeFileSync(script, `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(apps, 'test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test Browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(join(home, '.config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');
  return { env: { XDG_DATA_HOME: join(home, '.local', 'share'), XDG_DATA_DIRS: '/usr/share' },
           read: () => (existsSync(opened) ? readFileSync(opened, 'utf8').trim().split('\n') : []) };
}

// A home with the runtime installed and the doubles first on PATH.
export function installedSetup() {
  const home = makeTempHome();
  const data = dataDirOf(home);
  installRuntime(data);
  const fakes = new FakeDir();
  const env = { PATH: `${fakesBin}:${process.env.PATH}`, MOVELTA_FAKE_DIR: fakes.dir, MOVELTA_COMFY_CLI: undefined,
                MOVELTA_AUTO_GLB: undefined, MOVELTA_SCREENSHOT_OUT: undefined };
  return { home, data, fakes, env, dispose() { fakes.dispose(); rmSync(home, { recursive: true, force: true }); } };
}

// A PNG of size × size pixels in one colour.
export function solidPng(size, [r, g, b]) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;  // bits per channel
  header[9] = 2;  // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => [r, g, b]).flat())]);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
                        chunk('IDAT', deflateSync(Buffer.concat(Array(size).fill(row)))), chunk('IEND', Buffer.alloc(0))]);
}

// A job's record as the library keeps it in the job's folder (job.json); a
// job with `text` gets that text instead, as a damaged record.
export function writeJobRecord(data, job) {
  const folder = join(data, 'jobs', job.id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'job.json'), typeof job.text === 'string' ? job.text : JSON.stringify({
    id: job.id, video_path: job.video_path, engine: job.engine, status: job.status,
    stage: job.status === 'completed' ? 'finalizing' : null, progress: job.status === 'completed' ? 1 : 0.4,
    message: job.message, artifacts: job.artifacts ?? [],
    created_at_unix_ms: job.created, ended_at_unix_ms: job.created + 60000,
  }, null, 2) + '\n');
}

// `count` job folders as long use leaves them, an hour apart before `now`:
// most completed, with a mesh and a picture (its colour tells the job), one in
// ten failed, one in fifty cut short by a quit (and marked so by a later
// start). Returns the jobs newest first.
export function layOutLibrary(data, count, now = Date.now()) {
  const jobs = [];
  for (let i = 0; i < count; i++) {
    const created = now - (i + 1) * 3600000;
    const id = `job_${created}`;
    const folder = join(data, 'jobs', id);
    const job = { id, created, video_path: `/home/someone/Videos/clip ${count - i}.mp4`,
                  engine: i % 3 === 0 ? 'sam3dbody' : 'gvhmr', status: 'completed', message: 'collecting results' };
    if (i % 50 === 7) {
      Object.assign(job, { status: 'interrupted',
                           message: 'interrupted before it started: Movelta was quit, or the process running the job ended, before the job did' });
    } else if (i % 10 === 3) {
      Object.assign(job, { status: 'failed', message: 'comfy-cli command failed: comfy run\nstderr: CUDA out of memory' });
    } else {
      job.artifacts = [{ kind: 'glb', path: join(folder, 'mesh.glb') }];
    }
    writeJobRecord(data, job);
    if (job.status === 'completed') {
      writeFileSync(join(folder, 'mesh.glb'), 'glTF');
      writeFileSync(join(folder, 'thumb.png'), solidPng(32, [i % 256, (i >> 8) * 16, 200]));
    }
    jobs.push(job);
  }
  return jobs;
}

// One stream event of a workflow run.
export const executing = (node) => ({ schema: 'event/1', type: 'executing', node, title: `node ${node}`, class_type: 'Fake', prompt_id: 'p1' });
export const pause = (ms) => ({ $sleep_ms: ms });

// Where an element is in the viewport, in CSS pixels.
export async function rectOf(app, selector) {
  return app.exec(`const r = document.querySelector(args[0]).getBoundingClientRect();
                   return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };`, selector);
}

// Counts the pixels of `rect` in a decoded screenshot for which `pred` holds
// (every other pixel in both directions).
export function countPixels(img, rect, pred) {
  let n = 0;
  const x1 = Math.min(img.width, rect.x + rect.width), y1 = Math.min(img.height, rect.y + rect.height);
  for (let y = rect.y; y < y1; y += 2) for (let x = rect.x; x < x1; x += 2) if (pred(img.pixel(x, y))) n++;
  return n;
}

// The fixtures' body is a saturated orange; lit or shaded it stays red-heavy.
export const isOrange = ([r, g, b]) => r > 100 && b < r * 0.25 && r - g > 40;

// Pixels of `rect` that differ between two decoded screenshots.
export function diffPixels(a, b, rect) {
  let n = 0;
  const x1 = Math.min(a.width, rect.x + rect.width), y1 = Math.min(a.height, rect.y + rect.height);
  for (let y = rect.y; y < y1; y++) for (let x = rect.x; x < x1; x++) {
    const p = a.pixel(x, y), q = b.pixel(x, y);
    if (p[0] !== q[0] || p[1] !== q[1] || p[2] !== q[2]) n++;
  }
  return n;
}

// A bin folder with only the given doubles, for a PATH without comfy.
export function binWith(tools) {
  const dir = tempDir('movelta-bin-');
  for (const t of tools) symlinkSync(join(fakesBin, t), join(dir, t));
  return dir;
}

export function whichFails(name, path) {
  return spawnSync('which', [name], { env: { PATH: path } }).status !== 0;
}

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 20000 }).stdout.trim();

// The visible top-level windows of a process, as X ids.
export function windowsOf(pid) {
  return xdotool('search', '--onlyvisible', '--pid', String(pid)).split('\n').filter(Boolean);
}

// Asks a window to close, as a window manager's close button would.
export function closeWindow(id) {
  const r = spawnSync(join(buildDir, 'tests', 'close_window'), [id], { encoding: 'utf8', timeout: 20000 });
  if (r.status !== 0) throw new Error(`close_window ${id}: ${r.stderr}`);
}

// Waits for a window of the process other than `main` (a dialog it opened) and focuses it.
export async function dialogOf(pid, main) {
  for (let tries = 0; tries < 100; tries++) {
    const dialog = windowsOf(pid).find((id) => id !== main);
    if (dialog) {
      xdotool('windowfocus', '--sync', dialog);
      await new Promise((r) => setTimeout(r, 300));
      return dialog;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('no dialog appeared');
}

// Presses keys in the focused window, as the keyboard would.
export function pressKeys(...keys) {
  xdotool('key', ...keys);
}

export function focusWindow(id) {
  xdotool('windowfocus', '--sync', id);
}

// The title a window shows.
export function windowName(id) {
  return xdotool('getwindowname', id);
}

// Sets the window's size and waits until the page is laid out and drawn at it.
export async function resizeWindow(app, width, height) {
  await app.setWindowRect({ width, height });
  await waitFor(() => app.exec(`return window.innerWidth === args[0] && window.innerHeight === args[1];`, width, height),
    { what: `the page at ${width}x${height}` });
  await app.exec(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
}
