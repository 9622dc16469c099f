// Starts the real app window (under the caller's X display) and drives its
// page through WebKitWebDriver attached to WebKit's inspector server.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const buildDir = process.env.MOVELTA_BUILD_DIR ?? join(root, 'build');
export const appBinary = join(buildDir, 'app', 'movelta');
export const fakesBin = join(buildDir, 'tests', 'fakes', 'bin');

// WebDriver's names of the keys that are not characters.
export const KEY = { CTRL: '\uE009', TAB: '\uE004', SHIFT: '\uE008', ESCAPE: '\uE00C', ENTER: '\uE007',
                     UP: '\uE013', DOWN: '\uE015', HOME: '\uE011', END: '\uE010' };

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
    srv.on('error', rej);
  });
}

export function makeTempHome() {
  const dir = mkdtempSync(join(tmpdir(), 'movelta-e2e-'));
  mkdirSync(join(dir, '.config'), { recursive: true });
  return dir;
}

// The app's data dir for a temp home.
export const dataDirOf = (home) => join(home, '.config', 'Movelta');

async function waitFor(fn, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}
export { waitFor };

export class App {
  // env: extra environment for the app; home: its HOME (a temp folder by default).
  static async start({ env = {}, home } = {}) {
    const app = new App();
    app.home = home ?? makeTempHome();
    app.ownHome = !home;
    app.inspectorPort = await freePort();
    // The app's ComfyUI port: one of this test's own, never the users' 8288.
    app.comfyPort = await freePort();
    app.stderr = '';
    app.spawnedAt = Date.now(); // epoch ms, for start-up figures
    app.proc = spawn(appBinary, [], {
      env: {
        ...process.env,
        HOME: app.home,
        XDG_CONFIG_HOME: join(app.home, '.config'),
        WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${app.inspectorPort}`,
        MOVELTA_TEST_COMFY_PORT: String(app.comfyPort),
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    app.proc.stdout.on('data', () => {});
    app.proc.stderr.on('data', (d) => { app.stderr += d; });
    app.exited = new Promise((res) => app.proc.on('exit', (code, signal) => res({ code, signal })));
    // WebKitWebDriver takes one session request at a time; now and then,
    // on a busy machine, it takes the request and never answers it. A
    // request that gets no answer in time is given up with its driver, and
    // a new driver asks again.
    let session = null;
    const end = Date.now() + 60000;
    let last = 'no answer yet';
    while (!session && Date.now() < end) {
      await app.startDriver();
      try {
        session = await waitFor(async () => {
          const r = await fetch(`${app.base}/session`, {
            method: 'POST',
            body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
            signal: AbortSignal.timeout(15000),
          });
          const j = await r.json();
          return j.value?.sessionId ? j.value : null;
        }, { timeout: Math.min(30000, end - Date.now()), interval: 300, what: 'a WebDriver session' });
      } catch (e) {
        last = e.message;
        app.driver.kill('SIGKILL');
        if (app.proc.exitCode !== null || app.proc.signalCode !== null) break;
      }
    }
    if (!session) throw new Error(`no WebDriver session: ${last}\n${app.stderr}`);
    app.session = session.sessionId;
    await app.waitForPage();
    return app;
  }

  // A WebKitWebDriver of its own, on a free port, for the app's inspector.
  async startDriver() {
    this.driverPort = await freePort();
    this.driver = spawn('WebKitWebDriver', [`--port=${this.driverPort}`, `--target=127.0.0.1:${this.inspectorPort}`], {
      stdio: 'ignore',
    });
    this.base = `http://127.0.0.1:${this.driverPort}`;
  }

  get dataDir() { return dataDirOf(this.home); }

  async wd(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.session}${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
    return j.value;
  }

  // Runs a script in the page (its body may await; `args` is available).
  async exec(script, ...args) {
    return this.wd('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; const args = Array.from(arguments).slice(0, -1);
               (async () => { ${script} })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
      args,
    }).then((r) => {
      if (r && 'err' in r) throw new Error(r.err);
      return r?.ok;
    });
  }

  async text(selector) {
    return this.exec(`const el = document.querySelector(args[0]); return el ? el.innerText : null;`, selector);
  }

  async waitForText(selector, expected, opts = {}) {
    return waitFor(async () => {
      const t = await this.text(selector);
      return (typeof expected === 'string' ? t === expected : expected.test(t ?? '')) ? t : null;
    }, { what: `${selector} to read ${expected}`, ...opts });
  }

  async waitForPage() {
    await waitFor(async () => (await this.exec(`return document.readyState === 'complete' && !!document.querySelector('#app')?.children.length;`)),
      { timeout: 20000, what: 'the page to load' });
  }

  async click(selector) {
    const el = await this.wd('POST', '/element', { using: 'css selector', value: selector });
    const id = Object.values(el)[0];
    await this.wd('POST', `/element/${id}/click`, {});
  }

  // Presses keys (WebDriver key values, e.g. '\uE015' for ArrowDown) on
  // whatever has the focus, as the keyboard would.
  // Keys held together, as the keyboard presses a shortcut: chord(CTRL, 'o').
  async chord(...keys) {
    const actions = [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))];
    await this.wd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.wd('DELETE', '/actions');
  }

  async pressKeys(...keys) {
    const actions = keys.flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.wd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.wd('DELETE', '/actions');
  }

  // Mouse moves, as the hand makes them: `steps` of
  // { move: [x, y] } (viewport CSS pixels), { down: true } or { up: true }.
  // A button left down stays down until a later call lets it go; once it
  // is up, the mouse is forgotten, so keys pressed later come alone.
  async mouse(...steps) {
    const actions = steps.map((s) => (s.move ? { type: 'pointerMove', x: Math.round(s.move[0]), y: Math.round(s.move[1]), origin: 'viewport', duration: 0 }
      : { type: s.down ? 'pointerDown' : 'pointerUp', button: 0 }));
    await this.wd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
    if (steps.at(-1).up) await this.wd('DELETE', '/actions');
  }

  async screenshotPng() {
    return Buffer.from(await this.wd('GET', '/screenshot'), 'base64');
  }

  // A whole-window screenshot, as the user sees it, into `file`.
  saveWindowShot(file) {
    execFileSync('import', ['-window', 'root', file]);
  }

  async windowRect() { return this.wd('GET', '/window/rect'); }
  async setWindowRect(rect) { return this.wd('POST', '/window/rect', rect); }

  async stop() {
    try { await fetch(`${this.base}/session/${this.session}`, { method: 'DELETE' }); } catch {}
    this.driver.kill('SIGTERM');
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const res = await Promise.race([this.exited, sleep(10000).then(() => null)]);
    if (!res) this.proc.kill('SIGKILL');
    if (this.ownHome) rmSync(this.home, { recursive: true, force: true });
    return res;
  }
}

// Decodes a PNG (8-bit RGB/RGBA, non-interlaced) into {width, height, pixel(x, y), alpha(x, y)}.
import { inflateSync } from 'node:zlib';
export function decodePng(buf) {
  let pos = 8, width = 0, height = 0, colorType = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('ascii', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') { width = data.readUInt32BE(0); height = data.readUInt32BE(4); colorType = data[9]; }
    if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const bpp = colorType === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let v = line[x];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) { const p = a + b - c; const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c); v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      out[y * stride + x] = v & 255;
    }
  }
  return {
    width,
    height,
    pixel: (x, y) => [...out.subarray(y * stride + x * bpp, y * stride + x * bpp + 3)],
    alpha: (x, y) => (bpp === 4 ? out[y * stride + x * bpp + 3] : 255),
  };
}

export function shotsDir() {
  const d = process.env.MOVELTA_SHOTS_DIR ?? join(buildDir, 'e2e-shots');
  mkdirSync(d, { recursive: true });
  return d;
}
