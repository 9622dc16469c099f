// The window opens as a user sees it: titled "Movelta", 1100 × 760, never
// smaller than 820 × 560, showing the page from the embedded table.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { App, appBinary, shotsDir, decodePng, sleep, waitFor } from './harness.mjs';

test('the main window shows the embedded page', async () => {
  const app = await App.start();
  after(() => app.stop());

  // What the user sees first, kept for people to look at.
  await sleep(1500);
  app.saveWindowShot(join(shotsDir(), 'smoke.png'));

  assert.equal(await app.wd('GET', '/title'), 'Movelta');
  assert.equal(await app.wd('GET', '/url'), 'movelta://localhost/index.html');
  const rect = await app.windowRect();
  assert.deepEqual([rect.width, rect.height], [1100, 760]);

  // The index document as built, language, viewport and one mount point
  // filled by the page's script and styled by its stylesheet: at start with
  // the two written into it, after a reload read from the app's scheme.
  const readDocument = () => app.exec(`return {
    lang: document.documentElement.lang,
    viewport: document.querySelector('meta[name=viewport]')?.content,
    scripts: [...document.scripts].map((s) => ({ type: s.type, src: s.getAttribute('src'), length: s.text.length })),
    styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
    inlineStyles: [...document.querySelectorAll('style')].map((s) => s.textContent.length),
    mounts: document.querySelectorAll('#app').length,
    text: document.body.innerText,
    font: getComputedStyle(document.body).fontSize,
  };`);
  const sameScreen = (doc) => {
    assert.equal(doc.lang, 'en');
    assert.equal(doc.viewport, 'width=device-width, initial-scale=1.0');
    assert.equal(doc.scripts.length, 1);
    assert.equal(doc.scripts[0].type, 'module');
    assert.equal(doc.mounts, 1);
    assert.match(doc.text, /Movelta/);
    assert.match(doc.text, /Install runtime/);
    assert.equal(doc.font, '14px');
  };
  // Read once the runtime's state (missing, in a new home) is in.
  const first = await waitFor(async () => {
    const doc = await readDocument();
    return /Install runtime/.test(doc.text) ? doc : null;
  }, { what: 'the main screen' });
  sameScreen(first);
  // The window starts without the libraries only jobs and servers use, and
  // its web process paints the page on the processor.
  const maps = readFileSync(`/proc/${app.proc.pid}/maps`, 'utf8');
  for (const lib of ['libavformat', 'libcurl']) assert.ok(!maps.includes(lib), `${lib} is loaded at start`);
  const webProcesses = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === app.proc.pid &&
        readFileSync(`/proc/${d}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;  // ended meanwhile
    }
  });
  assert.ok(webProcesses.length >= 1, 'no web process under the app');
  for (const d of webProcesses) {
    assert.ok(readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'));
  }
  assert.equal(first.scripts[0].src, null);
  assert.ok(first.scripts[0].length > 100000, `the script written in has ${first.scripts[0].length} characters`);
  assert.deepEqual(first.styles, []);
  assert.ok(first.inlineStyles.some((n) => n > 1000), 'the stylesheet is written in');

  await app.exec(`location.reload();`).catch(() => {});
  const reloaded = await waitFor(async () => {
    const doc = await readDocument();
    return doc.scripts[0]?.src && /Install runtime/.test(doc.text) ? doc : null;
  }, { what: 'the page read again from the scheme' });
  sameScreen(reloaded);
  assert.match(reloaded.scripts[0].src, /^\/assets\/index-[\w-]+\.js$/);
  assert.equal(reloaded.styles.length, 1);
  assert.match(reloaded.styles[0], /^\/assets\/index-[\w-]+\.css$/);
  assert.equal(await app.wd('GET', '/url'), 'movelta://localhost/index.html');
  // Both are the app's own page, which the commands answer.
  assert.equal(await app.exec(`return (await fetch('/ipc/app_info', { method: 'POST', body: '{}' })).status;`), 200);

  // A path that is not stored answers with the index document.
  const fallback = await app.exec(`const r = await fetch('/no/such/page'); return [r.status, await r.text()];`);
  assert.equal(fallback[0], 200);
  assert.match(fallback[1], /<title>Movelta<\/title>/);

  // What the user sees: the page painted inside the window, not a blank view.
  const shot = decodePng(await app.screenshotPng());
  const colours = new Set();
  for (let y = 0; y < shot.height; y += 7) for (let x = 0; x < shot.width; x += 7) colours.add(shot.pixel(x, y).join(','));
  assert.ok(colours.size > 5, 'the page painted more than a flat colour');

  // The window does not shrink below its minimum size.
  await app.setWindowRect({ width: 400, height: 300 });
  const small = await app.windowRect();
  assert.ok(small.width >= 820 && small.height >= 560, `shrunk to ${small.width}x${small.height}`);
  await app.setWindowRect({ width: 1100, height: 760 });

});

test('without a per-user directory the app stops before any window', () => {
  const env = { ...process.env };
  delete env.HOME;
  delete env.XDG_CONFIG_HOME;
  const r = spawnSync(appBinary, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.notEqual(r.status, 0);
  assert.match(r.stderr, /app data dir/);
  assert.match(r.stderr, /no app data dir on this OS/);
});

test('without a display the app says how to run it', () => {
  const env = { ...process.env, HOME: '/tmp' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(appBinary, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.notEqual(r.status, 0);
  assert.equal(r.signal, null);
  assert.match(r.stderr, /xvfb-run/);
});
